#ifndef KORVEL_AUDIO_AUDIO_IO_HPP
#define KORVEL_AUDIO_AUDIO_IO_HPP

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvelaudio {

// A decoded or to-be-written piece of audio: interleaved float samples (frame after frame,
// channel after channel within a frame), nominally in [-1, 1].
struct audio_data {
    int channel_count = 0;
    int sample_rate = 0;
    double length_seconds = 0.0; // frames / sample_rate
    std::vector<float> samples;  // frames * channel_count values
};

// Every way a file can fail to decode; what() names the path and the reason.
class decode_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a file's header says, known before any sample is decoded.
struct audio_header {
    int channel_count = 0; // at least 1
    int sample_rate = 0;   // at least 1
    int64_t frames = -1;   // frames per channel as the header states them; -1 if it does not
};

class format_decoder;

// An audio file opened for decoding. The decoder is chosen by the file name's extension exactly
// as written: "wav", "wave" (also RF64), "flac", "ogg" (Vorbis), "opus", "mp3", "wv" (WavPack,
// with the correction file of the same name and ".wvc" where one lies beside it), "mpc", "mpp"
// (Musepack). Opening reads only the header, so a file can be refused for its rate or channel
// count before the work and the memory of decoding it.
class audio_file {
  public:
    // Throws decode_error for a missing or unreadable file, an unknown extension, a file whose
    // contents are not what its extension says, and a header without channels or rate.
    explicit audio_file(const std::string &path);
    ~audio_file();
    audio_file(const audio_file &) = delete;
    audio_file &operator=(const audio_file &) = delete;

    const audio_header &header() const;

    // Decodes every sample (call once). Throws decode_error for corrupt or truncated data, a
    // file that holds no samples, and a sample that is not finite (NaN or infinite).
    audio_data decode();

    // The number of frames, counted by decoding without keeping the samples: for a header that
    // does not state it (call once, instead of decode()). Throws decode_error as decode() does
    // for damage.
    uint64_t count_frames();

  private:
    std::string path_;
    std::unique_ptr<format_decoder> decoder_;
};

// Opens and decodes a whole file: audio_file(path).decode().
audio_data decode_audio(const std::string &path);

// Writes a 32-bit float WAV (RIFF "WAVE", 16-byte "fmt " chunk with format tag 3, "fact" chunk
// with the frame count, "data" chunk of interleaved samples) with the record's channel count and
// sample rate. The file is written under a temporary name in the same directory and renamed over
// `path` only once complete, so an existing file is never left truncated.
// Returns 0 on success, otherwise one of the wav_status values; errno then holds the reason
// (the system's own for the failures of open, write, close and rename; EINVAL for a bad record,
// EFBIG for one too large).
enum wav_status : int {
    wav_ok = 0,
    wav_bad_record = 1,   // no channels, a non-positive rate, or samples not a whole number of frames
    wav_too_large = 2,    // the data does not fit a RIFF file's 32-bit sizes
    wav_open_failed = 3,  // the temporary file could not be created
    wav_write_failed = 4, // writing or closing the temporary file failed (e.g. disk full)
    wav_rename_failed = 5 // the complete file could not be moved into place
};
int encode_wav_to_disk(const audio_data &audio, const std::string &path);

} // namespace korvelaudio

#endif
