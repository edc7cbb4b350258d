#include "audio/decoders.hpp"
#include "audio/mp3_counts.hpp"

#include <mpg123.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>

namespace korvelaudio {

namespace {

// What a frame header says about the frame's place in the stream.
struct mpeg_frame {
    int version;     // 0 for MPEG 1, 1 for MPEG 2, 2 for MPEG 2.5 (as libmpg123 counts them)
    int layer;       // 1 to 3
    int sample_rate; // Hz
    int64_t length;  // bytes, the header included
};

// False for four bytes that are not a frame header. A free-format header carries no bitrate: its
// frame is `free_frame_length` bytes long, padding aside, and it is refused where that is 0.
bool read_frame_header(const unsigned char *h, mpeg_frame *frame, int64_t free_frame_length = 0) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return false;
    const int version_bits = (h[1] >> 3) & 3; // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layer_bits = (h[1] >> 1) & 3;   // 0: reserved, 1: III, 2: II, 3: I
    const int bitrate_index = h[2] >> 4;
    const int rate_index = (h[2] >> 2) & 3;
    const int padding = (h[2] >> 1) & 1;
    if (version_bits == 1 || layer_bits == 0 || (bitrate_index == 0 && free_frame_length == 0) ||
        bitrate_index == 15 || rate_index == 3)
        return false;
    static const int kbps[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static const int rates[3] = {44100, 48000, 32000};
    frame->version = version_bits == 3 ? 0 : version_bits == 2 ? 1 : 2;
    frame->layer = 4 - layer_bits;
    frame->sample_rate = rates[rate_index] >> frame->version;
    const int64_t bitrate = kbps[frame->version > 0][frame->layer - 1][bitrate_index] * 1000;
    if (bitrate_index == 0)
        frame->length = free_frame_length + padding * (frame->layer == 1 ? 4 : 1);
    else if (frame->layer == 1)
        frame->length = (12 * bitrate / frame->sample_rate + padding) * 4;
    else if (frame->layer == 3 && frame->version > 0)
        frame->length = 72 * bitrate / frame->sample_rate + padding;
    else
        frame->length = 144 * bitrate / frame->sample_rate + padding;
    return true;
}

// The stream of the frame that libmpg123 has read last.
mpeg_frame stream_of(const mpg123_frameinfo &info) {
    return {int(info.version), info.layer, int(info.rate), info.framesize};
}

bool same_stream(const mpeg_frame &a, const mpeg_frame &b) {
    return a.version == b.version && a.layer == b.layer && a.sample_rate == b.sample_rate;
}

// The frame length, padding aside, of a free-format stream, which libmpg123 measures from the
// distance between its headers: from one of its frames, `length` bytes at `pos`. 0 if that frame
// is not free-format.
int64_t free_format_length(byte_window &file, int64_t pos, int64_t length) {
    const unsigned char *h = file.at(pos, 4);
    if (!h || h[0] != 0xFF || (h[2] >> 4) != 0)
        return 0;
    const int padding = (h[2] >> 1) & 1;
    return length - padding * (((h[1] >> 1) & 3) == 3 ? 4 : 1);
}

// How many headers of the stream, up to `most`, follow each other from `pos`, each where the frame
// before it ends. Sets `end` to where the last of their frames ends.
int frames_in_row(byte_window &file, int64_t pos, const mpeg_frame &stream,
                  int64_t free_frame_length, int most, int64_t *end) {
    int row = 0;
    mpeg_frame frame;
    const unsigned char *h;
    while (row < most && (h = file.at(pos, 4)) && read_frame_header(h, &frame, free_frame_length) &&
           same_stream(frame, stream)) {
        pos += frame.length;
        ++row;
    }
    *end = pos;
    return row;
}

// Whether frames of the stream start at `pos`: three headers in a row, each where the frame
// before it ends, or, where `or_ending_the_file`, a row of them that ends exactly at the end of
// the file. Random bytes hardly ever pass; the rest of a damaged stream does at once.
bool frames_start_at(byte_window &file, int64_t pos, const mpeg_frame &stream,
                     int64_t free_frame_length, bool or_ending_the_file = true) {
    int64_t end = pos;
    const int row = frames_in_row(file, pos, stream, free_frame_length, 3, &end);
    return row == 3 || (or_ending_the_file && row > 0 && end == file.size());
}

// Where frames of the stream first start at or after `from`, or -1 if nowhere.
int64_t first_frame(byte_window &file, int64_t from, const mpeg_frame &stream,
                    int64_t free_frame_length) {
    for (int64_t start = from; start + 4 <= file.size(); ++start)
        if (file.at(start, 4)[0] == 0xFF && frames_start_at(file, start, stream, free_frame_length))
            return start;
    return -1;
}

// Where frames of any one stream (any version, layer and rate) first start at or after `from`,
// as frames_start_at() tells it, or -1 if nowhere. A free-format stream is not found: its frame
// length is not in its headers.
int64_t first_frame_of_any_stream(byte_window &file, int64_t from, bool or_ending_the_file) {
    for (int64_t start = from; start + 4 <= file.size(); ++start) {
        const unsigned char *h = file.at(start, 4);
        mpeg_frame stream;
        if (h[0] == 0xFF && read_frame_header(h, &stream) &&
            frames_start_at(file, start, stream, 0, or_ending_the_file))
            return start;
    }
    return -1;
}

// Where the audio starts, if libmpg123 starts at `pos` on bytes before it; -1 if it starts on the
// audio. Bytes before the frames (what is left of a frame that lost its start, a tag whose size
// was lost) can read as a frame or two by chance: two 0xFF bytes, or a byte-order mark in a
// tag's text, make a layer I header, and layer I frames are short. libmpg123 decodes those and
// stops where they stop, and the stream after them would be left out without a word. A run of
// fewer than three frames after `start`, where the audio would begin, is taken for such bytes
// where frames of another stream follow or overlap it: three in a row, or a row that ends the
// file, which tells more than a run that stops. Frames of its own stream after it are damage. A
// lone frame at `start` that libmpg123 passes over, because the next frame differs from it (the
// frame of a short mono file before a stereo one), is left out as mpg123 leaves it out; a run
// that libmpg123 starts on is the first part of the file, and decode() reads on into the next.
// libmpg123 reads the frame of a Xing or LAME tag as a tag and starts after it.
int64_t stream_after_junk(byte_window &file, int64_t start, int64_t pos, const mpeg_frame &stream,
                          int64_t free_frame_length) {
    mpeg_frame frame;
    const unsigned char *h = file.at(start, 4);
    if (pos == start || (h && read_frame_header(h, &frame, free_frame_length) &&
                         same_stream(frame, stream) && start + frame.length == pos))
        return -1;
    if (frames_start_at(file, pos, stream, free_frame_length))
        return -1;
    const int64_t next = first_frame_of_any_stream(file, pos, true);
    h = next >= 0 ? file.at(next, 4) : nullptr;
    return h && read_frame_header(h, &frame) && !same_stream(frame, stream) ? next : -1;
}

// Whether the frame whose header `h` (and the 4 bytes after it) reads as `frame` can open a file:
// in layer III, its main data begins in the frame itself (9 or 8 bits of zeros), as in a file's
// first frame, where no frame comes before it to hold any. Random bytes, and zeros over whole
// frames of a stream, seldom end at such a frame.
bool can_open_a_file(const unsigned char *h, const mpeg_frame &frame) {
    const unsigned char *side_info = h + ((h[1] & 1) ? 4 : 6); // after the CRC, if any
    return frame.layer != 3 || (frame.version == 0 ? side_info[0] == 0 && !(side_info[1] & 0x80)
                                                   : side_info[0] == 0);
}

// Whether the frame at `pos` is of the stream and can open a file.
bool opens_a_file(byte_window &file, int64_t pos, const mpeg_frame &stream,
                  int64_t free_frame_length) {
    const unsigned char *h = file.at(pos, 8);
    mpeg_frame frame;
    return h && read_frame_header(h, &frame, free_frame_length) && same_stream(frame, stream) &&
           can_open_a_file(h, frame);
}

// Whether a file, of the stream or of any other, may start at `pos`: a frame of the stream that
// can open a file or, of another stream, such a frame that frames of its stream lead on from. A
// few random bytes could read as such a header of some stream; frames that lead on seldom follow.
bool file_starts_at(byte_window &file, int64_t pos, const mpeg_frame &stream,
                    int64_t free_frame_length) {
    const unsigned char *h = file.at(pos, 8);
    mpeg_frame frame;
    return h && read_frame_header(h, &frame, free_frame_length) && can_open_a_file(h, frame) &&
           (same_stream(frame, stream) || frames_start_at(file, pos, frame, 0));
}

// Whether a stream can start with the frame at `pos` (it can open a file) and the next frame
// follows it: another header of the stream, or the end of the file, where the frame ends. Sets
// `length` to the frame's length if it can start one.
enum class frame_fit { no_header, followed, not_followed, cut };
frame_fit fit_of_first_frame(byte_window &file, int64_t pos, const mpeg_frame &stream,
                             int64_t free_frame_length, int64_t *length) {
    mpeg_frame frame;
    if (!opens_a_file(file, pos, stream, free_frame_length) ||
        !read_frame_header(file.at(pos, 4), &frame, free_frame_length))
        return frame_fit::no_header;
    *length = frame.length;
    const int64_t next = pos + frame.length;
    if (next >= file.size())
        return next == file.size() ? frame_fit::followed : frame_fit::cut;
    const unsigned char *h = file.at(next, 4);
    return h && read_frame_header(h, &frame, free_frame_length) && same_stream(frame, stream)
               ? frame_fit::followed
               : frame_fit::not_followed;
}

// What a joiner that splits a stream at frame headers (ffmpeg) makes of bytes `from` to `to`
// that are no frame: looking from `from` for a header of any stream (free format aside, which it
// does not take for one), it takes the bytes up to the end of the frame that header states for
// one frame, and looks on from there. How many frames it finds, and where the last ends.
struct false_frames {
    int64_t count = 0;
    int64_t end = 0;
};
false_frames false_frames_in(byte_window &file, int64_t from, int64_t to) {
    false_frames found;
    for (int64_t pos = from; pos < to;) {
        const unsigned char *h = file.at(pos, 4);
        mpeg_frame frame;
        if (!h)
            break;
        if (h[0] == 0xFF && read_frame_header(h, &frame)) {
            ++found.count;
            found.end = pos += frame.length;
        } else {
            ++pos;
        }
    }
    return found;
}

// Where the Xing or Info tag (written by LAME, ffmpeg and the Xing encoder in the first frame of
// a stream, the frame otherwise silent) sits in a frame with header `h`: right after the side
// information, at the same place with or without a CRC, as LAME writes it and libmpg123 reads it.
int64_t xing_offset(const unsigned char *h) {
    const bool mono = (h[3] >> 6) == 3, mpeg1 = ((h[1] >> 3) & 3) == 3;
    return 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
}

bool is_xing_marker(const unsigned char *m) {
    return (m[0] == 'X' && m[1] == 'i' && m[2] == 'n' && m[3] == 'g') ||
           (m[0] == 'I' && m[1] == 'n' && m[2] == 'f' && m[3] == 'o');
}

// What the Xing or Info tag in a frame states: the number of frames after its own (0 if it
// states none), and whether that count is exact, as an encoder wrote it: LAME and ffmpeg write an
// encoder's extension (LAME's layout) after the tag's fields, and its checksum over the frame up
// to it. A tool that rewrites the count leaves the checksum wrong, and may count its own frame
// too (mp3splt in a piece cut from the start of a file, mp3val -f); so does GStreamer's xingmux,
// which writes no extension. ffmpeg's checksum is right only in MPEG 1 stereo: its other counts
// pass as rewritten.
struct xing_tag {
    int64_t count;
    bool exact;
};

// LAME's checksum of its tag: CRC-16, polynomial 0x8005 least significant bit first.
uint32_t lame_crc16(const unsigned char *p, int64_t n) {
    uint32_t crc = 0;
    for (int64_t k = 0; k < n; ++k) {
        crc ^= p[k];
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? crc >> 1 ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// The tag in the frame at `pos`, or false if that frame holds none. The extension begins where
// the fields the flags announce end; its last 2 bytes are the checksum of the frame before them.
bool read_xing_tag(byte_window &file, int64_t pos, xing_tag *tag) {
    const unsigned char *h = file.at(pos, 4);
    if (!h)
        return false;
    const int64_t at = xing_offset(h); // from `pos`
    const unsigned char *t = file.at(pos + at, 8);
    if (!t || !is_xing_marker(t))
        return false;
    const int flags = t[7]; // frames, bytes, table of contents, quality: 4, 4, 100, 4 bytes
    const int64_t extension = at + 8 + 4 * (flags & 1) + 4 * (flags >> 1 & 1) +
                              100 * (flags >> 2 & 1) + 4 * (flags >> 3 & 1);
    const unsigned char *count = flags & 1 ? file.at(pos + at + 8, 4) : nullptr;
    tag->count = count ? int64_t(be32(count)) : 0;
    const int64_t crc_at = extension + 34; // the extension is 36 bytes long
    const unsigned char *f = file.at(pos, size_t(crc_at + 2));
    tag->exact = f && lame_crc16(f, crc_at) == (uint32_t(f[crc_at]) << 8 | f[crc_at + 1]);
    return true;
}

// Whether bytes at `from`, up to `end`, are what is left of a first frame that holds a Xing or
// Info tag once bytes at its start are lost, its header with them: the tag's marker within the
// first bytes, where at most the header and the longest side information (36 bytes) come
// before it, and less in all than the longest layer III frame (1441 bytes, at 320 kbit/s and
// 32000 Hz with a padding byte) before the frames at `end`.
bool xing_remains(byte_window &file, int64_t from, int64_t end) {
    if (end - from >= 1441)
        return false;
    for (int64_t pos = from; pos < from + 36 && pos + 4 <= end; ++pos) {
        const unsigned char *m = file.at(pos, 4);
        if (m && is_xing_marker(m))
            return true;
    }
    return false;
}

// Where an ID3v2 tag at the start of the file says it ends, as libmpg123 reads it, or 0 if the
// file does not start with one.
int64_t id3v2_end(byte_window &file) {
    const unsigned char *h = file.at(0, 10);
    return h ? id3v2_length(h) : 0;
}

// Whether two frame headers agree on every field that stays the same through an encoder's
// stream: all but the bitrate, the padding bit, the private bit and the joint stereo extension.
bool same_fixed_fields(const unsigned char *a, const unsigned char *b) {
    return a[1] == b[1] && (a[2] & 0x0C) == (b[2] & 0x0C) && (a[3] & 0xCF) == (b[3] & 0xCF);
}

// Whether `end` falls inside a run of frames of the stream: three headers in a row, each where
// the frame before it ends and alike in their fixed fields, the first before `end` and the last
// at or after it. Such a run has a header in the longest frame's length before `end` (2881
// bytes, MPEG 2.5 layer II at 160 kbit/s and 8000 Hz), so only those bytes are tried: bytes of
// the tag further back (a cover picture) are never taken for audio, and random bytes just
// before `end` seldom pass as a header that leads onto real frames.
bool inside_frames(byte_window &file, int64_t end, const mpeg_frame &stream,
                   int64_t free_frame_length) {
    for (int64_t start = std::max<int64_t>(0, end - 2881); start < end; ++start) {
        const unsigned char *h = file.at(start, 4);
        if (!h || h[0] != 0xFF)
            continue;
        const unsigned char first[4] = {h[0], h[1], h[2], h[3]};
        int64_t pos = start;
        int row = 0;
        mpeg_frame frame;
        while ((h = file.at(pos, 4)) && read_frame_header(h, &frame, free_frame_length) &&
               same_stream(frame, stream) && same_fixed_fields(h, first)) {
            if (++row >= 3 && pos >= end)
                return true;
            pos += frame.length;
        }
    }
    return false;
}

// Where libmpg123 reads on when it has lost its way after the frame that ends at `end_of_last`,
// in tags or padding between two files joined end to end; -1 if the bytes there are not such.
// libmpg123 passes over ID3v1, ID3v2 and APEv2 tags with a header between the files, but loses
// its way at other tags and at padding, having read past their first bytes (up to `read_to`): it
// is taken past them, to the next ID3v2 tag or frame. Each time it loses its way in the same run
// of tags, they are read on from where it was last taken, `skipped_to`, so each is read once.
// Zeros alone are padding only before the next file: its ID3v2 tag, or a first frame, of the
// stream or of another (file_starts_at). Zeros written over frames of the stream are damage.
int64_t next_part_after(byte_window &file, int64_t end_of_last, int64_t skipped_to,
                        int64_t read_to, const mpeg_frame &stream, int64_t free_frame_length) {
    const int64_t from = std::max(end_of_last, skipped_to);
    const int64_t next = tags_end(file, from, read_to);
    if (next == from)
        return -1; // nothing to step over: libmpg123 would only lose its way there again
    const bool zeros_only = zeros_end(file, from) >= next;
    if (zeros_only && id3v2_tag_end(file, next) == next &&
        !file_starts_at(file, next, stream, free_frame_length))
        return -1;
    return next;
}

// Whether frames follow `pos` that decoding would leave out: frames of the stream, or three in a
// row of another. Bytes there that libmpg123 cannot read are then damage, not what follows the
// end of the stream.
bool frames_after(byte_window &file, int64_t pos, const mpeg_frame &stream,
                  int64_t free_frame_length) {
    return first_frame(file, pos, stream, free_frame_length) >= 0 ||
           first_frame_of_any_stream(file, pos, false) >= 0;
}

// Whether the bytes from `pos` to the end of the file are none, or only the tags that ffmpeg,
// copying a stream, sets aside and does not count as a frame: an APEv2 tag with a header, an
// ID3v1 tag, or the two in that order.
bool only_tags_set_aside(byte_window &file, int64_t pos) {
    if (const unsigned char *h = file.at(pos, 32); h && (h[23] & 0x20))
        pos = ape_end(file, pos); // a header, or not a tag
    if (const unsigned char *id3v1 = file.at(pos, 128); id3v1 && std::memcmp(id3v1, "TAG", 3) == 0)
        pos += 128;
    return pos == file.size();
}

std::string seconds_text(int64_t samples_per_channel, int rate) {
    std::ostringstream text;
    text << double(samples_per_channel) / rate << " s";
    return text.str();
}

// The file as libmpg123 reads it, through callbacks, so that decode() can take it past the tags
// between two files joined end to end, where it loses its way. The offsets libmpg123 is given
// are the file's with the bytes passed over left out; file_offset() turns them back.
class mpeg_reader {
  public:
    explicit mpeg_reader(const std::string &path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd_ < 0 || ::fstat(fd_, &st) != 0)
            fail(path, std::strerror(errno));
        size_ = int64_t(st.st_size);
    }
    ~mpeg_reader() { ::close(fd_); }
    mpeg_reader(const mpeg_reader &) = delete;
    mpeg_reader &operator=(const mpeg_reader &) = delete;

    void attach(mpg123_handle *mh) {
        mpg123_replace_reader_handle(mh, &mpeg_reader::read, &mpeg_reader::seek, nullptr);
        if (mpg123_open_handle(mh, this) != MPG123_OK)
            fail(path_, std::string("not an MP3 file (") + mpg123_strerror(mh) + ")");
    }
    // Where in the file the byte that libmpg123 has at `offset` is: past the last skip before
    // it. The skips are in the order of libmpg123's offsets, so there may be many.
    int64_t file_offset(int64_t offset) const {
        const auto after = first_skip_after(offset);
        return offset + (after == skips_.begin() ? 0 : (after - 1)->skipped);
    }
    // Where in the file libmpg123 reads next.
    int64_t position() const { return file_offset(offset_); }
    // libmpg123 reads on from `to`, a place in the file after position() or, for bytes that it
    // read past and lost its way in, before it.
    void skip_to(int64_t to) {
        while (!skips_.empty() && skips_.back().from > offset_)
            skips_.pop_back(); // skips that libmpg123 went back before are read anew
        skips_.push_back({offset_, to - offset_});
    }
    // libmpg123 opens the file anew, as if it began at `to`.
    void restart_at(mpg123_handle *mh, int64_t to) {
        mpg123_close(mh);
        skips_.assign(1, skip{0, to});
        offset_ = 0;
        attach(mh);
    }

  private:
    struct skip {
        int64_t from;    // libmpg123's offset of the first byte after the skip
        int64_t skipped; // the bytes skipped before it, this skip's with them
    };

    std::vector<skip>::const_iterator first_skip_after(int64_t offset) const {
        return std::upper_bound(skips_.begin(), skips_.end(), offset,
                                [](int64_t o, const skip &s) { return o < s.from; });
    }

    static ssize_t read(void *self, void *buffer, size_t n) {
        mpeg_reader &r = *static_cast<mpeg_reader *>(self);
        if (const auto next = r.first_skip_after(r.offset_); next != r.skips_.end())
            n = size_t(std::min<int64_t>(int64_t(n), next->from - r.offset_)); // stops there
        ssize_t got;
        do
            got = ::pread(r.fd_, buffer, n, off_t(r.position()));
        while (got < 0 && errno == EINTR);
        if (got > 0)
            r.offset_ += got;
        return got;
    }
    static off_t seek(void *self, off_t offset, int whence) {
        mpeg_reader &r = *static_cast<mpeg_reader *>(self);
        const int64_t size = r.size_ - (r.skips_.empty() ? 0 : r.skips_.back().skipped);
        const int64_t to = int64_t(offset) + (whence == SEEK_SET   ? 0
                                              : whence == SEEK_CUR ? r.offset_
                                                                   : size);
        if (to < 0)
            return -1;
        r.offset_ = to;
        return off_t(to);
    }

    std::string path_;
    int fd_ = -1;
    int64_t size_ = 0;
    int64_t offset_ = 0; // libmpg123's
    std::vector<skip> skips_;
};

class mp3_decoder : public format_decoder {
  public:
    explicit mp3_decoder(const std::string &path) : path_(path) {
        mpg123_init(); // needed by libmpg123 before 1.27, a no-op since
        int error = MPG123_OK;
        handle_.reset(mpg123_new(nullptr, &error));
        if (!handle_)
            fail(path, std::string("MP3 decoder: ") + mpg123_plain_strerror(error));
        mpg123_handle *mh = handle_.get();
        // Without resynchronisation a damaged stream stops the decoder at the damage instead of
        // being skipped over; decode() then tells damage from trailing bytes.
        mpg123_param(mh, MPG123_FLAGS,
                     MPG123_QUIET | MPG123_GAPLESS | MPG123_NO_RESYNC | MPG123_SKIP_ID3V2, 0.0);
        mpg123_format_none(mh);
        const long *rates = nullptr;
        size_t rate_count = 0;
        mpg123_rates(&rates, &rate_count);
        for (size_t k = 0; k < rate_count; ++k)
            mpg123_format(mh, rates[k], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
        reader_.attach(mh);
        read_format();
        // libmpg123 skips a leading ID3v2 tag by the size its header states. A size too large
        // skips the opening of the audio, the LAME tag with it and so the stated length too: the
        // stream would decode short without a word. Junk or padding after a tag is not audio,
        // and the tag's end falls before the frames, not among them.
        mpg123_frameinfo info;
        if (mpg123_info(mh, &info) == MPG123_OK) {
            byte_window file(path);
            const int64_t end = id3v2_end(file);
            mpeg_frame stream = stream_of(info);
            int64_t opened_at = reader_.file_offset(mpg123_framepos(mh));
            if (const int64_t audio =
                    stream_after_junk(file, end, opened_at, stream,
                                      free_format_length(file, opened_at, info.framesize));
                audio >= 0) {
                reader_.restart_at(mh, audio);
                read_format();
                mpg123_info(mh, &info);
                stream = stream_of(info);
                opened_at = reader_.file_offset(mpg123_framepos(mh));
            }
            const int64_t free_frame_length = free_format_length(file, opened_at, info.framesize);
            if (end > 0 && inside_frames(file, end, stream, free_frame_length))
                fail(path, "corrupt: the ID3v2 tag's size puts its end at byte " +
                               std::to_string(end) + ", inside the MPEG audio");
            check_first_frame(file, end, stream, free_frame_length);
        }
        // A LAME tag (it gives the encoder's delay) states the exact length, trimmed, unless
        // its count was rewritten since and may take in the tag's frame; without one,
        // libmpg123's length is only an estimate from the file size.
        long delay = -1;
        double unused;
        mpg123_getstate(mh, MPG123_ENC_DELAY, &delay, &unused);
        if (delay >= 0 && !(first_tag_ && first_tag_->may_take_in_own))
            header.frames = int64_t(mpg123_length(mh));
    }

    // The channel count and rate of the stream libmpg123 has opened.
    void read_format() {
        long rate = 0;
        int channels = 0, encoding = 0;
        const int status = mpg123_getformat(handle_.get(), &rate, &channels, &encoding);
        if (status != MPG123_OK)
            fail(path_, std::string("not an MP3 file (") +
                            (status == MPG123_DONE ? "no MPEG audio frame"
                                                   : mpg123_strerror(handle_.get())) +
                            ")");
        header.channel_count = channels;
        header.sample_rate = int(rate);
    }

    // The audio starts right after a leading ID3v2 tag, or at the first byte. A frame there that
    // has lost bytes does not end where the next one begins, and one that has lost its header
    // is passed over as junk: libmpg123 starts at the next frame without a word, and with the
    // frame the Xing or LAME tag and so the stated length are lost. The first is refused, the
    // second where the tag's marker is left to tell it. Padding or junk before the frames is not
    // audio and is left out, as before; so are the remains of a frame without the marker, which
    // cannot be told from junk or from a stream cut out of a longer one. Also notes the length
    // in frames that the Xing or LAME tag states, for decode().
    void check_first_frame(byte_window &file, int64_t start, const mpeg_frame &stream,
                           int64_t free_frame_length) {
        int64_t length = 0, first = start;
        switch (fit_of_first_frame(file, start, stream, free_frame_length, &length)) {
        case frame_fit::followed:
            break;
        case frame_fit::not_followed:
            fail(path_, "corrupt: the first MPEG frame, at byte " + std::to_string(start) +
                            ", is damaged: no frame follows it at byte " +
                            std::to_string(start + length));
        case frame_fit::cut:
            fail(path_, "truncated: the file ends inside the first MPEG frame, at byte " +
                            std::to_string(start));
        case frame_fit::no_header:
            first = first_frame(file, start, stream, free_frame_length);
            if (xing_remains(file, start, first))
                fail(path_, "corrupt: the first MPEG frame is damaged: bytes " +
                                std::to_string(start) + " to " + std::to_string(first) +
                                " hold what is left of its Xing or LAME tag");
        }
        // libmpg123 counts the frames after the tag's own, as the tag does; its count is the
        // tag's only where it read the same tag. Where it did not, it decodes the tag's frame as
        // audio, and decode() finds the tag there.
        const unsigned char *h = first >= 0 ? file.at(first, 4) : nullptr;
        mpeg_frame frame;
        xing_tag tag;
        if (h && read_frame_header(h, &frame, free_frame_length) &&
            read_xing_tag(file, first, &tag) &&
            int64_t(mpg123_framelength(handle_.get())) == tag.count) {
            first_tag_ = stated_count{first, 0, tag.count, !tag.exact};
            first_tag_end_ = first + frame.length;
        }
    }

    void decode(const sample_sink &sink) override {
        mpg123_handle *mh = handle_.get();
        const size_t channels = size_t(header.channel_count);
        byte_window file(path_);
        int64_t samples_decoded = 0; // per channel
        int64_t end_of_last = -1; // the byte after the last frame decoded
        int64_t skipped_to = -1;  // where libmpg123 was last taken past tags or padding
        mpeg_frame stream{};      // the last frame decoded
        auto stream_free_frame_length = [&] {
            return free_format_length(file, end_of_last - stream.length, stream.length);
        };
        // The tags and the bytes between frames, frame by frame, for the counts: the first
        // frame's tag, which libmpg123 reads and does not number, is a frame of the stream too.
        // libmpg123 numbers the frames that it passes over in the encoder's delay, and does not
        // hand them out.
        count_record counts;
        const int64_t unnumbered = first_tag_ ? 1 : 0;
        int64_t last_number = -1;  // libmpg123's number of the last frame decoded
        int64_t frame_end = -1;    // the byte after it, or after the first frame's tag
        int64_t hidden_until = -1; // where the last false frame in the last gap ends
        if (first_tag_) {
            counts.tags.push_back(*first_tag_);
            counts.frames = 1;
            frame_end = first_tag_end_;
        }
        for (;;) {
            off_t number = 0;
            unsigned char *audio = nullptr;
            size_t bytes = 0;
            const int status = mpg123_decode_frame(mh, &number, &audio, &bytes);
            if (status == MPG123_DONE)
                break;
            if (status == MPG123_NEW_FORMAT) {
                long rate = 0;
                int channel_count = 0, encoding = 0;
                mpg123_getformat(mh, &rate, &channel_count, &encoding);
                if (rate != header.sample_rate || channel_count != header.channel_count)
                    refuse_new_format(rate, channel_count, samples_decoded);
                continue;
            }
            if (status != MPG123_OK) {
                const int code = mpg123_errcode(mh);
                if ((code != MPG123_OUT_OF_SYNC && code != MPG123_RESYNC_FAIL) || end_of_last < 0)
                    fail(path_, std::string("corrupt: ") + mpg123_strerror(mh));
                // libmpg123 lost its way after a frame: in the tags or padding before the next
                // part of a join, after the end of the stream, or in damage.
                const int64_t free_frame_length = stream_free_frame_length();
                const int64_t next = next_part_after(file, end_of_last, skipped_to,
                                                     reader_.position(), stream, free_frame_length);
                if (next >= 0) {
                    reader_.skip_to(next);
                    skipped_to = next;
                    continue;
                }
                // No frame of the stream starts after it, nor three in a row of another: the
                // stream has ended, and the bytes after it are left out.
                if (!frames_after(file, end_of_last, stream, free_frame_length))
                    break;
                fail(path_, "corrupt: damaged MPEG data at byte " + std::to_string(end_of_last) +
                                " (after " + seconds_text(samples_decoded, header.sample_rate) +
                                ")");
            }
            const int64_t pos = reader_.file_offset(mpg123_framepos(mh));
            mpg123_frameinfo info;
            mpg123_info(mh, &info); // fails only for a handle without a frame
            // Bytes between this frame and the last are a gap, unless they are the frames that
            // libmpg123 passed over.
            const int64_t index = int64_t(number) + unnumbered; // frames before this one
            if (frame_end >= 0 && pos > frame_end && int64_t(number) == last_number + 1) {
                const false_frames found = false_frames_in(file, frame_end, pos);
                counts.gaps.push_back({index, found.count, 0});
                hidden_until = found.end;
            }
            if (pos < hidden_until)
                ++counts.gaps.back().may_hide;
            // Another Xing or LAME tag opens the next of several files joined end to end.
            xing_tag tag;
            if (read_xing_tag(file, pos, &tag))
                counts.tags.push_back({pos, index, tag.count, !tag.exact});
            if (bytes > 0) {
                const size_t n = bytes / (sizeof(float) * channels);
                sink(reinterpret_cast<const float *>(audio), n);
                samples_decoded += int64_t(n);
            }
            stream = stream_of(info);
            end_of_last = pos + info.framesize;
            frame_end = end_of_last;
            last_number = int64_t(number);
            counts.frames = index + 1;
        }

        // libmpg123 drops a last frame that the file cuts short without a word.
        if (end_of_last >= 0) {
            // Before `h`: it moves the window.
            const int64_t free_frame_length = stream_free_frame_length();
            const unsigned char *h = file.at(end_of_last, 4);
            mpeg_frame frame;
            if (h && read_frame_header(h, &frame, free_frame_length) &&
                same_stream(frame, stream) && end_of_last + frame.length > file.size())
                fail(path_, "truncated: the file ends inside the MPEG frame at byte " +
                                std::to_string(end_of_last));
        }
        // After the stream, the false frames are looked for only in tags and padding: other
        // bytes there may be what is left of a stream that broke off, its frames not false.
        if (frame_end >= 0 && !only_tags_set_aside(file, frame_end)) {
            const int64_t tags = tags_end(file, frame_end, file.size());
            counts.may_count_after = 1 + false_frames_in(file, frame_end, tags).count;
        }
        if (const std::optional<count_fault> fault = check_counts(counts))
            fail(path_, fault_text(counts, *fault));
        // A first count met only by what a joiner counted besides the frames states a length
        // that libmpg123, which trims the encoder's padding at that length, never reaches: it
        // decodes every frame there is.
        if (first_tag_ && counts.frames - 1 < first_tag_->count)
            header.frames = -1;
    }

  private:
    // A stream that changes its rate or channel count is refused, as one format is given for the
    // whole file. The bytes do not tell a file of another format joined on from a header that
    // damage changed, so the refusal names both.
    [[noreturn]] void refuse_new_format(long rate, int channel_count, int64_t samples_decoded) {
        const int64_t at = reader_.file_offset(mpg123_framepos(handle_.get()));
        fail(path_, "unsupported or corrupt: the MPEG audio changes to " + std::to_string(rate) +
                        " Hz " + (channel_count == 1 ? "mono" : "stereo") + " at byte " +
                        std::to_string(at) + ", after " +
                        seconds_text(samples_decoded, header.sample_rate) +
                        ": a file of another format joined on, or damage (one format is read "
                        "per file)");
    }

    // A count that its frames do not hold, as the stream showed it.
    static std::string fault_text(const count_record &counts, const count_fault &fault) {
        const stated_count &tag = counts.tags[fault.tag];
        static const char *const kinds[] = {"truncated: ", "corrupt: frames missing: ",
                                            "corrupt: frames too many: "};
        std::string text = std::string(kinds[int(fault.what)]) + "the Xing or LAME tag at byte " +
                           std::to_string(tag.at) + " states " + std::to_string(tag.count) +
                           " frames after it, and ";
        const std::string other = std::to_string(counts.tags[fault.other].at);
        const std::string frames = std::to_string(fault.frames);
        switch (fault.where) {
        case count_fault::place::next_tag:
            return text + "the next tag, at byte " + other + ", comes after " + frames;
        case count_fault::place::later_tag:
            return text + "the tag at byte " + other + " comes after " + frames;
        case count_fault::place::part_end:
            return text + "the frames that the tag at byte " + other + " states end after " +
                   frames;
        case count_fault::place::stream_end:
            break;
        }
        return text + "the stream ends after " + frames;
    }

    std::string path_;
    mpeg_reader reader_{path_}; // before handle_, which reads through it until it is deleted
    std::optional<stated_count> first_tag_; // the tag in the first frame, which libmpg123 reads
    int64_t first_tag_end_ = 0;             // the byte after its frame
    std::unique_ptr<mpg123_handle, void (*)(mpg123_handle *)> handle_{nullptr, mpg123_delete};
};

} // namespace

std::unique_ptr<format_decoder> open_mp3(const std::string &path) {
    return std::make_unique<mp3_decoder>(path);
}

} // namespace korvelaudio
