#ifndef KORVEL_AUDIO_DECODERS_HPP
#define KORVEL_AUDIO_DECODERS_HPP

// The decoder families behind audio_file, and the container checks they share; used only inside
// audio/.

#include "audio/audio_io.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvelaudio {

[[noreturn]] void fail(const std::string &path, const std::string &reason);

// Receives `frames` whole frames of interleaved samples.
using sample_sink = std::function<void(const float *samples, size_t frames)>;

// One open file of one family: its header facts, read when it was opened, and its samples on
// request.
class format_decoder {
  public:
    virtual ~format_decoder() = default;
    // Hands every frame of the stream to `sink`, block after block, in order. Throws decode_error
    // for damage met on the way. A stream that ends before header.frames is refused by the
    // caller, audio_file, for every family alike.
    virtual void decode(const sample_sink &sink) = 0;

    audio_header header;
};

enum class sndfile_kind { wav, opus };

std::unique_ptr<format_decoder> open_sndfile(const std::string &path, sndfile_kind kind);
std::unique_ptr<format_decoder> open_flac(const std::string &path);
std::unique_ptr<format_decoder> open_vorbis(const std::string &path);
std::unique_ptr<format_decoder> open_mp3(const std::string &path);
std::unique_ptr<format_decoder> open_wavpack(const std::string &path);
std::unique_ptr<format_decoder> open_musepack(const std::string &path);

// Reads a file through a window of its bytes that moves along as the reader does, so a walk over
// many small records costs few system calls.
class byte_window {
  public:
    static constexpr size_t capacity = 1 << 17;
    explicit byte_window(const std::string &path); // fail()s if the file cannot be opened
    ~byte_window();
    byte_window(const byte_window &) = delete;
    byte_window &operator=(const byte_window &) = delete;

    int64_t size() const { return size_; }
    const std::string &path() const { return path_; }
    // The n (at most `capacity`) bytes at pos, or nullptr if the file ends before them.
    const unsigned char *at(int64_t pos, size_t n);
    // Where the bytes that the file holds begin, from pos on: past a hole (a range never written,
    // as in a sparse file, which reads as zeros) where the filesystem tells of one, size() if only
    // a hole is left, pos itself where it cannot tell.
    int64_t data_from(int64_t pos);

  private:
    std::string path_;
    int fd_ = -1;
    int64_t size_ = 0;
    std::vector<unsigned char> bytes_;
    int64_t start_ = 0; // file offset of bytes_[0]
};

// Where the run of zero bytes that ends at `end` begins, no earlier than `from`: `end` if the
// byte before it is not 0, or if the file got shorter while it was read (no zeros to count on).
int64_t zeros_before(byte_window &file, int64_t from, int64_t end);

// Where some bytes lie in their file.
struct file_span {
    int64_t offset;
    int64_t length;
};

// Spans of a file, one after another, read as a file of their own: what a codec library that
// reads through callbacks is handed instead of the file itself. Nothing can be thrown through
// such a library, so a failure to read is kept, and thrown by rethrow_read_error() once the
// library has returned.
class file_view {
  public:
    file_view(byte_window &file, std::vector<file_span> spans);

    int64_t size() const { return starts_.back(); }
    int64_t tell() const { return pos_; }
    // Moves `offset` bytes from the start, the current position or the end (whence: SEEK_SET,
    // SEEK_CUR, SEEK_END); false, without moving, for a place before the start.
    bool seek(int64_t offset, int whence);
    // Up to `wanted` bytes from the current position; fewer at the end of the view or once
    // reading has failed.
    size_t read(unsigned char *out, size_t wanted);
    bool read_failed() const { return bool(read_error_); }
    void rethrow_read_error() const;

  private:
    byte_window &file_;
    std::vector<file_span> spans_;
    std::vector<int64_t> starts_; // where each span starts in the view, and where the view ends
    int64_t pos_ = 0;
    std::exception_ptr read_error_;
};

// A WAV data chunk whose size field holds a placeholder for a length the writer did not know:
// where the field that libsndfile takes that size from is (the data chunk's own, or for RF64 the
// "ds64" chunk's), and the size it stands for (the bytes from the data to the end of the file,
// or to the chunks that the writer appended after it).
struct wav_unsized_data {
    int64_t field_at = -1; // -1: the sizes stated are real
    uint64_t size = 0;
    int field_bytes = 4;     // 8 for RF64
    bool big_endian = false; // RIFX
};

// libsndfile quietly shortens a RIFF/RIFX/RF64 WAV whose data chunk runs past the end of the
// file, can loop for ever on a chunk that claims more than the file holds, and reads a data size
// that lost a bit short; this walks the chunk list and throws for a file cut short, a chunk that
// runs past the end of the file, a missing "fmt " or "data" chunk, PCM or float samples whose bits
// do not fit the block align, and bytes after the data that are neither chunks nor padding. A
// data chunk without a real size (written through a pipe) is not cut short: it runs to the end
// of the file, and is returned.
wav_unsized_data check_wav_chunks(const std::string &path);

// One link of an Ogg file: files joined end to end (a chained file) are a link each, and the
// streams of one link all start together. A decoder plays the first of them whose first packet
// begins with its codec's identification; the others are another codec's, metadata (a
// skeleton) or further tracks, as players and ffmpeg leave them out by default.
struct ogg_link {
    bool has_codec_stream = false;
    std::vector<file_span> codec_pages; // that stream's pages, in order
    // If that stream skips page numbers right after its header pages, before a page that ends at
    // a positive granule position: the refusal to give unless that position shows a later start
    // (the stream is then a piece cut out of a longer one). "" otherwise.
    std::string cut_start;
};

// libogg skips pages that fail their checksum and pages missing from a stream often go unnoticed,
// and libsndfile ends a stream that was cut off as if it were complete; this finds every page,
// skipping bytes that are not one as libogg does, and throws for a page that fails its checksum,
// pages missing from a stream, a stream that begins before the link it follows has ended, a
// stream of `codec_id` that goes on past its first page only after another of its link has ended
// (the first page of a later link out of place), or a stream cut short. Returns the links, and
// in each the pages of the first stream whose first packet begins with `codec_id`. With
// `caller_checks_cut_start`, pages missing right after a stream's header pages, before a page that
// ends at a positive granule position, are let through, and told in the link for the stream it
// plays: the caller decodes such a stream as a cut piece if its start is later, and refuses it
// otherwise. Time and memory grow with the number of pages, whatever they hold.
std::vector<ogg_link> walk_ogg_pages(const std::string &path, const std::string &codec_id,
                                     bool caller_checks_cut_start = false);

// Where a run of tags and zero padding at `pos`, in any order, ends: what may lie between two
// files joined end to end, the tags and padding that end the one before and the ID3v2 tags that
// open the next; ID3v1 (with the extended "TAG+" before it), APEv2 (with or without its header),
// Lyrics3v2 and ID3v2 tags. `pos` if none starts there. The run stops at an ID3v2 tag at or after
// `id3v2_from`, for a reader that steps over such tags itself.
int64_t tags_end(byte_window &file, int64_t pos, int64_t id3v2_from);

// Where an APEv2 tag that starts at `pos` ends, or `pos` if none starts there. Without a header
// (APEv1 has none): its items, each a value length, flags, a key ended by a 0 and the value, then
// its footer, whose size (of the items and the footer) reaches back to `pos`. With one: the header
// states the same size, and the footer ends it.
int64_t ape_end(byte_window &file, int64_t pos);

// Where an ID3v2 tag that starts at `pos`, with or without its footer, ends, or `pos` if none
// starts there or it runs past the end of the file.
int64_t id3v2_tag_end(byte_window &file, int64_t pos);

// Where the zero bytes from `pos` end.
int64_t zeros_end(byte_window &file, int64_t pos);

// Frames per decoding block: about 64 Ki samples whatever the channel count.
inline size_t block_frames(int channels) {
    return std::max<size_t>(1, size_t(65536) / size_t(channels));
}

// The length of an ID3v2 tag whose 10-byte header is at `h`: the header, the size it states in
// four bytes of 7 bits, and 10 bytes more for a footer ("3DI") where bit 4 of its flags says so;
// 0 if `h` is not such a header ("ID3", a version and a revision that are not 0xFF, the flags).
inline int64_t id3v2_length(const unsigned char *h) {
    if (h[0] != 'I' || h[1] != 'D' || h[2] != '3' || h[3] == 0xFF || h[4] == 0xFF ||
        ((h[6] | h[7] | h[8] | h[9]) & 0x80))
        return 0;
    const int64_t size = int64_t(h[6]) << 21 | int64_t(h[7]) << 14 | int64_t(h[8]) << 7 | h[9];
    return 10 + size + ((h[5] & 0x10) ? 10 : 0);
}

inline uint32_t le16(const unsigned char *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }
inline uint64_t le64(const unsigned char *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
inline uint32_t be32(const unsigned char *p) {
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

} // namespace korvelaudio

#endif
