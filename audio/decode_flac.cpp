#include "audio/decoders.hpp"

#include <FLAC/stream_decoder.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <queue>
#include <utility>

namespace korvelaudio {

namespace {

const char *flac_error_text(FLAC__StreamDecoderErrorStatus status) {
    switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
        return "lost sync (a damaged or missing frame)";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER: return "a damaged frame header";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
        return "a frame that fails its CRC check";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
        return "data that cannot be parsed (reserved values in use)";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA: return "a damaged metadata block";
    }
    return "damaged data";
}

// Where the bytes after the ID3v2 tags at the start of a file begin. libFLAC steps over one tag
// before the "fLaC" marker and takes a second tag, or a tag's footer, for lost sync; tools that
// put a tag in front may leave either. Each tag is as long as its header states, with its footer
// where its flags say so and the footer is there: libFLAC steps over a tag by its size alone, so
// a tag whose flags announce a footer that it lacks has always been read. Where the end of the
// file cuts a tag short, libFLAC finds no bytes after it, and reports the end of the file inside
// the metadata.
int64_t after_leading_tags(const std::string &path) {
    byte_window file(path);
    int64_t at = 0;
    for (const unsigned char *header; (header = file.at(at, 10)) != nullptr;) {
        int64_t length = id3v2_length(header);
        if (length == 0)
            break;
        if (header[5] & 0x10) {
            const unsigned char *footer = file.at(at + length - 10, 3);
            if (!footer || std::memcmp(footer, "3DI", 3) != 0)
                length -= 10;
        }
        at += length;
    }
    return at;
}

// A file's bytes for a search that moves from the end of the file towards `from`, each step
// asking for a few bytes before the last: a byte_window loads its bytes from the place asked for
// on, so it would load them anew at each step back. This keeps them loaded up to a little past
// the place asked for, so the window moves back 128 KiB at a time.
class bytes_backwards {
  public:
    bytes_backwards(byte_window &file, int64_t from) : file_(file), from_(from) {}

    // The n bytes at `pos` (no earlier than `from`), or nullptr if the file ends before them
    // (it got shorter while it was read).
    const unsigned char *at(int64_t pos, size_t n) {
        if (pos < lo_ || pos + int64_t(n) > hi_) {
            // Each step of the tag search reads at most about 160 bytes past the furthest back
            // it has read, so the bytes after the place asked for are kept too.
            hi_ = std::min(file_.size(), pos + int64_t(n) + 256);
            lo_ = std::max(from_, hi_ - int64_t(byte_window::capacity));
            bytes_ = lo_ < hi_ ? file_.at(lo_, size_t(hi_ - lo_)) : nullptr;
            if (!bytes_)
                lo_ = hi_ = 0;
        }
        return pos >= lo_ && pos + int64_t(n) <= hi_ ? bytes_ + (pos - lo_) : nullptr;
    }

    // Where the run of zero bytes that ends at `end` begins, no earlier than `from`: `end` if
    // the byte before it is not 0, or if the file got shorter while it was read.
    int64_t zeros_before(int64_t end) {
        int64_t start = end;
        while (start > from_) {
            if (!at(start - 1, 1))
                return end;
            while (start > lo_ && bytes_[start - 1 - lo_] == 0)
                --start;
            if (start > lo_)
                return start;
        }
        return start;
    }

  private:
    byte_window &file_;
    int64_t from_;
    const unsigned char *bytes_ = nullptr; // the bytes from lo_ to hi_, while file_ holds them
    int64_t lo_ = 0, hi_ = 0;
};

// libFLAC directly rather than through libsndfile: it tells a frame that fails its CRC, lost
// sync and an MD5 mismatch apart, where libsndfile passes a damaged frame on as silence or ends
// the stream there as if it were complete.
//
// libFLAC is C: no exception may pass through it. Its callbacks only record what happened and
// stop it; decode() throws once libFLAC has returned, and hands the samples on from there too.
class flac_decoder : public format_decoder {
  public:
    explicit flac_decoder(const std::string &path) : path_(path) {
        file_.reset(std::fopen(path.c_str(), "rb"));
        if (!file_)
            fail(path, std::strerror(errno));
        decoder_.reset(FLAC__stream_decoder_new());
        if (!decoder_)
            fail(path, "FLAC decoder: out of memory");
        FLAC__StreamDecoder *d = decoder_.get();
        FLAC__stream_decoder_set_md5_checking(d, true);
        // No seek callback: the file is read once, front to back, so where the bytes handed over
        // end is the read position.
        if (FLAC__stream_decoder_init_stream(d, read_callback, nullptr, tell_callback, nullptr,
                                             nullptr, write_callback, metadata_callback,
                                             error_callback, this) !=
            FLAC__STREAM_DECODER_INIT_STATUS_OK)
            fail(path, "FLAC decoder: cannot start");

        // libFLAC is handed the file from where the stream starts, and told that place, so that
        // every place it reports is a place in the file. Anything else before the "fLaC" marker,
        // or no marker at all, is reported as lost sync while libFLAC searches.
        delivered_ = after_leading_tags(path);
        if (::fseeko(file_.get(), off_t(delivered_), SEEK_SET) != 0)
            fail(path, std::strerror(errno));
        const bool read = FLAC__stream_decoder_process_until_end_of_metadata(d);
        if (read_failed_)
            fail(path, std::strerror(read_errno_));
        if (error_ && !error_at_end_)
            fail(path, has_stream_info_ ? std::string("corrupt: ") + flac_error_text(*error_) +
                                              " in the FLAC metadata"
                                        : std::string("not a FLAC file"));
        if (at_end_)
            fail(path, delivered_ == 0 ? "not a FLAC file (it is empty)"
                                       : "truncated: the file ends inside the FLAC metadata");
        if (!has_stream_info_) // frames without the marker and the stream info before them
            fail(path, "not a FLAC file");
        if (!read) // a block that libFLAC gives up on, such as a second stream info of another size
            stopped(FLAC__stream_decoder_get_state(d), "the FLAC metadata");
        FLAC__uint64 first_frame = 0;
        FLAC__stream_decoder_get_decode_position(d, &first_frame);
        frame_end_ = int64_t(first_frame);
    }

    void decode(const sample_sink &sink) override {
        FLAC__StreamDecoder *d = decoder_.get();
        const size_t channels = size_t(header.channel_count);
        const size_t block = block_frames(header.channel_count);
        size_t handed = 0; // frames of pending_ already given to the sink
        for (;;) {
            const bool went_on = FLAC__stream_decoder_process_single(d);
            for (; pending_.size() / channels - handed >= block; handed += block)
                sink(pending_.data() + handed * channels, block);
            pending_.erase(pending_.begin(), pending_.begin() + long(handed * channels));
            handed = 0;
            if (read_failed_)
                fail(path_, std::strerror(read_errno_));
            if (thrown_)
                std::rethrow_exception(thrown_);
            // libFLAC searches what follows the last frame (tags, another stream) for the next
            // frame, and reports losing sync there; a stated length ends the search first, but a
            // stream from a pipe has none.
            if (error_) {
                const tail rest = what_follows(frame_end_);
                if (rest == tail::tags)
                    break;
                if (rest == tail::stream)
                    refuse(rest);
            }
            if (error_ && error_at_end_ && delivered_ > frame_end_)
                truncated();
            if (error_)
                fail(path_, "corrupt: " + (error_reason_.empty() ? flac_error_text(*error_)
                                                                 : error_reason_) +
                                " in the FLAC stream at byte " + std::to_string(frame_end_) +
                                " (sample " + std::to_string(samples_) + ")");
            const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(d);
            if (state == FLAC__STREAM_DECODER_END_OF_STREAM)
                break;
            if (!went_on || state > FLAC__STREAM_DECODER_END_OF_STREAM)
                stopped(state, "the frame at byte " + std::to_string(frame_end_) + " (sample " +
                                   std::to_string(samples_) + ")");
            // The total in the stream info is where the stream ends; libFLAC would search what
            // follows (a tag, for instance) for frames and report it as lost sync.
            if (declared_all())
                break;
        }
        if (!pending_.empty())
            sink(pending_.data(), pending_.size() / channels);
        pending_.clear();

        // Where libFLAC meets the end of the file without a word, only the bytes it took beyond
        // the last whole frame tell a cut frame from a clean end.
        // Tags after the last frame do not end up here: libFLAC takes the first of their bytes
        // that does not open a frame for lost sync, and where a headerless APEv2 tag opens as a
        // frame does, its first item states a value of over a megabyte, longer than the frame it
        // passes for can be, so that that frame fails inside the tag.
        if (!declared_all() && at_end_ && delivered_ > frame_end_)
            truncated();
        // The stated length ends the stream, but not the file: what follows is read as it is
        // after a stream without one.
        if (declared_all())
            if (const tail rest = what_follows(frame_end_); rest != tail::tags)
                refuse(rest);
        // A stream shorter than its header says cannot match its MD5 either; the caller refuses
        // it as truncated, which says more.
        if (header.frames >= 0 && !declared_all())
            return;
        if (!FLAC__stream_decoder_finish(d))
            fail(path_, "corrupt: the decoded samples do not match the MD5 signature in the FLAC "
                        "stream info");
    }

  private:
    bool declared_all() const { return header.frames >= 0 && int64_t(samples_) >= header.frames; }

    // libFLAC gave up on `what` without a word through the error callback: out of memory, or
    // bytes it will not decode at all.
    [[noreturn]] void stopped(FLAC__StreamDecoderState state, const std::string &what) {
        if (state == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR)
            fail(path_, "FLAC decoder: out of memory");
        fail(path_, "corrupt: libFLAC cannot decode " + what);
    }

    // What may follow the last frame: tags and zero padding, which are not audio; another
    // stream, frames past the stated length, or other bytes, which are.
    enum class tail { tags, stream, frames, other };

    tail what_follows(int64_t pos) const {
        byte_window file(path_);
        if (only_tags_after(file, pos))
            return tail::tags;
        if (second_stream_at(file, pos) >= 0)
            return tail::stream;
        const unsigned char *next = file.at(pos, 4);
        if (next && next[0] == 0xFF && (next[1] & 0xFE) == 0xF8) // a frame's sync code
            return tail::frames;
        return tail::other;
    }

    // A second stream is refused, not decoded: its length, and whether its rate and channels
    // are the first's, would be known only after the header had been handed out, and a FLAC
    // file holds one stream (flac refuses such a join too).
    [[noreturn]] void refuse(tail rest) const {
        const std::string at = " at byte " + std::to_string(frame_end_);
        if (rest == tail::stream) {
            byte_window file(path_); // its marker may lie past tags and padding
            const int64_t marker = second_stream_at(file, frame_end_);
            fail(path_, "unsupported: FLAC files joined end to end: a second stream begins at "
                        "byte " + std::to_string(marker) + ", after sample " +
                            std::to_string(samples_) + " of the first (decode each on its own)");
        }
        if (rest == tail::frames)
            fail(path_, "corrupt: FLAC frames go on" + at + " past the " +
                            std::to_string(header.frames) + " samples the stream info states");
        fail(path_, "corrupt: the bytes after the end of the FLAC stream, from byte " +
                        std::to_string(frame_end_) + ", are neither a tag nor zero padding");
    }

    // Where the "fLaC" marker of a second stream is, -1 if none follows `pos`: the file joined
    // after the stream may come after the tags and padding that end the stream's file, and
    // behind ID3v2 tags of its own.
    static int64_t second_stream_at(byte_window &file, int64_t pos) {
        const int64_t marker = tags_end(file, pos, file.size());
        return stream_starts_at(file, marker) ? marker : -1;
    }

    // Whether "fLaC" and a stream info block that a stream can have start at `pos`. Four bytes
    // of a marker alone are no stream: random bytes hold them at one place in 2^32, and a text
    // may name the format. The stream info comes first in every stream, 34 bytes long, with a
    // block size of at least 16 samples and a sample rate.
    static bool stream_starts_at(byte_window &file, int64_t pos) {
        const unsigned char *s = file.at(pos, 4 + 4 + 34);
        if (!s || std::memcmp(s, "fLaC", 4) != 0)
            return false;
        const unsigned char *block = s + 4, *info = s + 8;
        const uint32_t min_block = uint32_t(info[0]) << 8 | info[1];
        const uint32_t max_block = uint32_t(info[2]) << 8 | info[3];
        const uint32_t rate = uint32_t(info[10]) << 12 | uint32_t(info[11]) << 4 | info[12] >> 4;
        return (block[0] & 0x7F) == 0 && block[1] == 0 && block[2] == 0 && block[3] == 34 &&
               min_block >= 16 && max_block >= min_block && rate != 0;
    }

    // Nothing but ID3v1, APEv2 and ID3v2 tags, in any order and number, and runs of zero bytes
    // from `pos` to the end of the file: taggers append the tags, and tools that copy or write
    // whole blocks pad the file with zeros.
    static bool only_tags_after(byte_window &file, int64_t pos) {
        // Read from the end: a tag's footer or its place before the end says where it starts.
        // A tag may end in zeros of its own, an ID3v1 tag in up to the 125 bytes after its
        // "TAG" (an APEv2 tag in fewer, an ID3v2 tag in its padding, of any length), so a run of
        // zeros may hold the end of a tag as well as padding, and "TAG" is also inside an APEv2
        // footer's "APETAGEX": each place where a tag could end is tried. An ID3v2 tag need not
        // have a footer: its header, found from the front, says where it ends.
        //
        // A tag starts before it ends, so the places are taken from the last towards `pos`. From
        // a place inside the run of zeros read last, or at its start, the same tags or fewer end
        // in those zeros: such a place is passed over. So the runs read are apart, every byte is
        // read a few times at most and every ID3v2 tag looked at once, and the time grows with
        // the file however many tags it holds.
        std::vector<file_span> id3v2 = id3v2_tags(file, pos);
        const auto tag_end = [](const file_span &tag) { return tag.offset + tag.length; };
        std::sort(id3v2.begin(), id3v2.end(),
                  [&](const file_span &a, const file_span &b) { return tag_end(a) < tag_end(b); });
        bytes_backwards bytes(file, pos);
        // Places before which the bytes are to read: the end of the file, and each tag's start,
        // with the size that an APEv2 header there must state, where the footer announced one
        // (0 where nothing is to be found there).
        std::priority_queue<std::pair<int64_t, uint32_t>> ends;
        ends.push({file.size(), 0});
        int64_t zeros_read = file.size() + 1; // where the run of zeros read last starts
        while (!ends.empty()) {
            const auto [end, header_size] = ends.top();
            ends.pop();
            if (end >= zeros_read || (header_size && !ape_header_at(bytes, end, header_size)))
                continue;
            const int64_t zeros = bytes.zeros_before(end);
            if (zeros == pos)
                return true;
            zeros_read = zeros;
            for (int64_t q = zeros; q <= std::min(end, zeros + 125); ++q) {
                uint32_t header_size = 0;
                if (const int64_t start = ape_tag_start(bytes, pos, q, &header_size); start >= 0)
                    ends.push({start, header_size});
                if (const int64_t start = id3v1_start(bytes, pos, q); start >= 0)
                    ends.push({start, 0});
            }
            const auto first = std::lower_bound(
                id3v2.begin(), id3v2.end(), zeros,
                [&](const file_span &tag, int64_t at) { return tag_end(tag) < at; });
            for (auto tag = first; tag != id3v2.end() && tag_end(*tag) <= end; ++tag)
                ends.push({tag->offset, 0});
        }
        return false;
    }

    // Every ID3v2 tag that could start at or after `pos`.
    static std::vector<file_span> id3v2_tags(byte_window &file, int64_t pos) {
        std::vector<file_span> tags;
        for (int64_t at = pos; at + 10 <= file.size();) {
            const size_t n = size_t(std::min<int64_t>(file.size() - at, byte_window::capacity));
            const unsigned char *bytes = file.at(at, n);
            if (!bytes) // the file got shorter while it was read
                break;
            for (size_t k = 0; k + 10 <= n; ++k)
                if (const int64_t length = id3v2_length(bytes + k))
                    tags.push_back({at + int64_t(k), length});
            at += int64_t(n) - 9; // a header may start in the last 9 bytes read
        }
        return tags;
    }

    // Where the APEv2 tag that ends at `end` starts, if its footer says it does and starts no
    // earlier than `pos`; -1 if none does. The tag ends in a 32-byte footer: "APETAGEX", the
    // version, the size of the items and the footer, the item count, the flags, 8 reserved
    // bytes. Bit 29 of the flags is clear in the footer; bit 31 says that a header, the footer's
    // twin with bit 29 set, comes before the items: `header_size` is then set to the size that
    // the header must state too (ape_header_at), and to 0 where there is none. The header is
    // looked at once the search has come back to it.
    static int64_t ape_tag_start(bytes_backwards &bytes, int64_t pos, int64_t end,
                                 uint32_t *header_size) {
        const unsigned char *footer = end - 32 >= pos ? bytes.at(end - 32, 32) : nullptr;
        if (!footer || std::memcmp(footer, "APETAGEX", 8) != 0 || footer[23] & 0x20)
            return -1;
        const uint32_t size = le32(footer + 12);
        const bool has_header = footer[23] & 0x80;
        const int64_t start = end - size - (has_header ? 32 : 0);
        if (size < 32 || start < pos)
            return -1;
        *header_size = has_header ? size : 0;
        return start;
    }

    // Whether an APEv2 header that states `size` starts at `start`.
    static bool ape_header_at(bytes_backwards &bytes, int64_t start, uint32_t size) {
        const unsigned char *header = bytes.at(start, 32);
        return header && std::memcmp(header, "APETAGEX", 8) == 0 && le32(header + 12) == size &&
               header[23] & 0x20;
    }

    // Where the ID3v1 tag, "TAG" and 125 bytes, that ends at `end` starts, if one does and
    // starts no earlier than `pos`; -1 if none does.
    static int64_t id3v1_start(bytes_backwards &bytes, int64_t pos, int64_t end) {
        const unsigned char *tag = end - 128 >= pos ? bytes.at(end - 128, 3) : nullptr;
        return tag && std::memcmp(tag, "TAG", 3) == 0 ? end - 128 : -1;
    }

    // Each frame's header numbers it: by its index where the block size is fixed, by its first
    // sample where it varies. libFLAC decodes a frame that is out of turn as it comes and fills
    // a gap with silence, so a frame missing or repeated would go unnoticed where the stream
    // info states no length. `start` is the frame's first byte.
    std::string numbering_error(int64_t start) const {
        unsigned char h[16] = {};
        const ssize_t got = ::pread(::fileno(file_.get()), h, sizeof h, off_t(start));
        if (got < 6)
            return "a frame that is not in the file";
        // The number is coded as UTF-8 is, in up to 7 bytes.
        int length = 0;
        while (length < 8 && h[4] & (0x80 >> length))
            ++length;
        if (length == 1 || length == 8 || length > got - 4)
            return "a damaged frame header";
        uint64_t number = length == 0 ? h[4] : h[4] & (0x7Fu >> length);
        for (int k = 1; k < length; ++k)
            number = number << 6 | (h[4 + k] & 0x3Fu);
        // libFLAC also takes the number for a sample number where the stream info gives a range
        // of block sizes, as the first encoders of variable block sizes wrote them; either
        // reading will do there.
        const bool by_sample = h[1] & 1;
        const uint64_t due = by_sample ? samples_ : frames_;
        if (number == due || (min_block_ != max_block_ && number == samples_))
            return "";
        return std::string(number > due ? "frames missing" : "a frame repeated or out of order") +
               (by_sample ? " (the next frame starts at sample " + std::to_string(number) + ")"
                          : " (the next frame is number " + std::to_string(number) + ", not " +
                                std::to_string(due) + ")");
    }

    [[noreturn]] void truncated() {
        fail(path_, "truncated: the file ends inside the FLAC frame at byte " +
                        std::to_string(frame_end_) + " (sample " + std::to_string(samples_) + ")");
    }

    static FLAC__StreamDecoderReadStatus read_callback(const FLAC__StreamDecoder *,
                                                       FLAC__byte buffer[], size_t *bytes,
                                                       void *client) {
        flac_decoder &self = *static_cast<flac_decoder *>(client);
        // Damage stops the decoder at once rather than letting it search the rest of the file.
        if (self.error_) {
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        *bytes = std::fread(buffer, 1, *bytes, self.file_.get());
        self.delivered_ += int64_t(*bytes);
        if (*bytes > 0)
            return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
        if (std::ferror(self.file_.get())) {
            self.read_failed_ = true;
            self.read_errno_ = errno ? errno : EIO;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        self.at_end_ = true;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }

    static FLAC__StreamDecoderTellStatus tell_callback(const FLAC__StreamDecoder *,
                                                       FLAC__uint64 *offset, void *client) {
        *offset = FLAC__uint64(static_cast<flac_decoder *>(client)->delivered_);
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static void metadata_callback(const FLAC__StreamDecoder *, const FLAC__StreamMetadata *block,
                                  void *client) {
        flac_decoder &self = *static_cast<flac_decoder *>(client);
        if (block->type != FLAC__METADATA_TYPE_STREAMINFO)
            return;
        const FLAC__StreamMetadata_StreamInfo &info = block->data.stream_info;
        self.has_stream_info_ = true;
        self.header.channel_count = int(info.channels);
        self.header.sample_rate = int(info.sample_rate);
        // 0 is what an encoder writing to a pipe leaves there: unknown, not empty.
        self.header.frames = info.total_samples > 0 ? int64_t(info.total_samples) : -1;
        self.min_block_ = info.min_blocksize;
        self.max_block_ = info.max_blocksize;
    }

    static FLAC__StreamDecoderWriteStatus write_callback(const FLAC__StreamDecoder *decoder,
                                                         const FLAC__Frame *frame,
                                                         const FLAC__int32 *const channel[],
                                                         void *client) {
        flac_decoder &self = *static_cast<flac_decoder *>(client);
        // After an error libFLAC hands over silence in place of the damaged frame.
        if (self.error_)
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        FLAC__uint64 end = 0;
        const bool placed = FLAC__stream_decoder_get_decode_position(decoder, &end);
        if (placed) {
            // libFLAC hands over the silence it fills a gap with once it has read the frame after
            // the gap, whose header, at frame_end_, then numbers it past the one due.
            const std::string numbering = self.numbering_error(self.frame_end_);
            if (!numbering.empty()) {
                self.error_ = FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER;
                self.error_reason_ = numbering;
                return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
            }
        }
        try {
            const unsigned channels = frame->header.channels;
            if (int(channels) != self.header.channel_count) {
                self.error_ = FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER;
                self.error_reason_ = "a frame whose channel count (" + std::to_string(channels) +
                                     ") is not the stream's (" +
                                     std::to_string(self.header.channel_count) + ")";
                return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
            }
            // Integer samples are scaled by 2^(bits-1), as for every other integer format.
            const float scale = std::ldexp(1.0f, 1 - int(frame->header.bits_per_sample));
            const size_t n = frame->header.blocksize;
            const size_t start = self.pending_.size();
            self.pending_.resize(start + n * channels);
            float *out = self.pending_.data() + start;
            for (size_t j = 0; j < n; ++j)
                for (unsigned c = 0; c < channels; ++c)
                    *out++ = float(channel[c][j]) * scale;
            self.samples_ += n;
            ++self.frames_;
        } catch (...) {
            self.thrown_ = std::current_exception();
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        if (placed)
            self.frame_end_ = int64_t(end);
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void error_callback(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus status,
                               void *client) {
        flac_decoder &self = *static_cast<flac_decoder *>(client);
        // The first says where the damage starts; what follows is its echo.
        if (self.error_)
            return;
        self.error_ = status;
        // libFLAC reports a frame that the end of the file cuts short as lost sync, once it has
        // asked for the bytes that are not there.
        self.error_at_end_ = self.at_end_;
    }

    std::string path_;
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file_{nullptr, std::fclose};
    std::unique_ptr<FLAC__StreamDecoder, void (*)(FLAC__StreamDecoder *)> decoder_{
        nullptr, FLAC__stream_decoder_delete};
    bool has_stream_info_ = false;
    std::optional<FLAC__StreamDecoderErrorStatus> error_; // the first error libFLAC reported
    std::string error_reason_;                            // in place of its words, if set
    std::exception_ptr thrown_; // what a callback caught, to be thrown once libFLAC returns
    bool read_failed_ = false;
    int read_errno_ = 0;
    bool at_end_ = false;       // the reader has met the end of the file
    bool error_at_end_ = false; // and had met it when the first error came
    int64_t delivered_ = 0; // where the bytes handed to libFLAC end in the file
    int64_t frame_end_ = 0; // the byte after the last whole frame (or the metadata)
    uint64_t samples_ = 0;  // frames per channel decoded
    uint64_t frames_ = 0;   // FLAC frames decoded
    unsigned min_block_ = 0, max_block_ = 0; // the block sizes the stream info states
    std::vector<float> pending_; // decoded, interleaved, not yet given to the sink
};

} // namespace

std::unique_ptr<format_decoder> open_flac(const std::string &path) {
    return std::make_unique<flac_decoder>(path);
}

} // namespace korvelaudio
