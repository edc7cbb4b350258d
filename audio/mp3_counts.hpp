#ifndef KORVEL_AUDIO_MP3_COUNTS_HPP
#define KORVEL_AUDIO_MP3_COUNTS_HPP

// Whether the frame counts that the Xing, Info and LAME tags of an MP3 stream state hold for the
// frames the stream has: the MP3 decoder records the tags as it decodes, and decides them all at
// the end. Used only inside audio/ and by its tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvelaudio {

// A Xing, Info or LAME tag, in the first frame of a file that was encoded, cut or joined. Its
// count is of the frames after its own: an encoder's of its own file, a joiner's (ffmpeg, mp3val
// -f) of every frame it wrote, the later files' tag frames among them.
struct stated_count {
    int64_t at;           // the tag frame's first byte in the file
    int64_t frame;        // frames of the stream before the tag's own
    int64_t count;        // frames it states after its own
    bool may_take_in_own; // a count not as the encoder wrote it may count the tag's frame too
};

// Bytes that are no frame between two frames of the stream: tags and padding between the parts
// of a joined file. ffmpeg, joining or copying a stream, splits it at the frame headers it finds
// and counts each piece as a frame: four bytes inside such tags that read as a header (a cover
// picture holds many; so does the byte-order mark of a UTF-16 text) start one more frame to it,
// and such a false frame that runs on past the tags hides the real frames whose headers it
// covers.
struct bytes_between {
    int64_t frame;     // frames of the stream before them
    int64_t may_count; // the false frames a joiner finds in them
    int64_t may_hide;  // the frames after them whose headers the last false frame covers
};

// What decoding a stream saw of its counts.
struct count_record {
    std::vector<stated_count> tags;  // in the order of the stream
    std::vector<bytes_between> gaps; // in the order of the stream
    int64_t frames = 0;              // the frames of the stream, every tag's frame among them
    int64_t may_count_after = 0;     // frames a joiner may count in the tags and padding after
                                     // the last frame: the false frames it finds there, and what
                                     // is left at the end as one more; 0 where only tags follow
                                     // that it sets aside
};

// A count that the stream does not hold, and where that was seen.
struct count_fault {
    enum class kind {
        truncated,       // the last count reaches past the end of the stream
        frames_missing,  // a count that runs on past the next tag falls short of a part's end
        frames_too_many, // or runs on past it
    };
    enum class place {
        next_tag,   // the tag after it
        later_tag,  // a tag after that
        part_end,   // where the count of a later tag ends, untagged frames after it
        stream_end, // the end of the stream
    };
    kind what;
    size_t tag; // whose count it is, in the record's tags
    place where;
    size_t other;   // the tag that is there, or whose count ends there (not for stream_end)
    int64_t frames; // the frames after the count's tag up to there
};

// The first count, in the order of the stream, that its frames do not hold; nothing if all hold.
//
// A count holds where a part of the stream ends: at the next tag, or, where the frames before
// the next tag fall short of it, at a later tag, where a later tag's count ends with untagged
// frames after it (files joined with `cat`), or at the end of the stream. Frames past a count at
// the next tag are decoded: they are an untagged file joined after it, or a writer's count that
// fell short. A count that runs on past the next tag is a joiner's, which counted every frame to
// where its output ended, so it may not be exceeded there. Short of that, each count may fall
// short by these allowances:
// - its own frame, where the count may take it in;
// - the bytes between frames it spans, by what a joiner may count in them; and exceeded by the
//   frames such bytes may hide;
// - the end of the stream, by what a joiner may count in the bytes after it.
// The time it takes grows with n log n in the tags and gaps: a file of nothing but tag frames is
// decided at once.
std::optional<count_fault> check_counts(const count_record &record);

} // namespace korvelaudio

#endif
