/*
 * Opens audio files by their extension and drives the chosen format_decoder either to keep every
 * sample or only to count frames. Both paths go through decode_whole, which feeds each decoded
 * block to a sink and refuses a stream shorter than its header declares. decode() also refuses
 * non-finite samples and files that yield no samples. Every refusal is thrown as a decode_error
 * whose text starts with the path.
 */
#include "audio/audio_io.hpp"

#include "audio/decoders.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

namespace korvelaudio {

void fail(const std::string &path, const std::string &reason) {
    // The path prefix is what lets a decode_error name its file, as the header promises.
    throw decode_error(path + ": " + reason);
}

namespace {

// The text after the last dot of the file name (not of a directory name), or "".
std::string extension_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    // For "dir.v2/track" the last dot lies before the last slash, so the result is ""; "a/b.flac"
    // gives "flac".
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    return path.substr(dot + 1);
}

std::unique_ptr<format_decoder> open_by_extension(const std::string &path) {
    // Checked before the extension, so a missing file reports the system's reason rather than an
    // unknown extension.
    if (::access(path.c_str(), R_OK) != 0)
        fail(path, std::strerror(errno));
    const std::string ext = extension_of(path);
    if (ext == "wav" || ext == "wave")
        return open_sndfile(path, sndfile_kind::wav);
    if (ext == "flac")
        return open_flac(path);
    if (ext == "ogg")
        return open_vorbis(path);
    if (ext == "opus")
        return open_sndfile(path, sndfile_kind::opus);
    if (ext == "mp3")
        return open_mp3(path);
    if (ext == "wv")
        return open_wavpack(path);
    if (ext == "mpc" || ext == "mpp")
        return open_musepack(path);
    fail(path, "unknown file extension \"" + ext +
                   "\" (expected wav, wave, wv, flac, ogg, opus, mpc, mpp or mp3)");
}

// Every frame of the stream through `sink`; a stream shorter than its header declares was cut.
void decode_whole(format_decoder &decoder, const std::string &path, const sample_sink &sink) {
    int64_t frames = 0;
    decoder.decode([&](const float *samples, size_t n) {
        sink(samples, n);
        frames += int64_t(n);
    });
    // A header frame count of -1 means unknown and skips the check; a stream longer than its
    // header states is accepted.
    if (decoder.header.frames >= 0 && frames < decoder.header.frames)
        fail(path, "truncated: decoded " + std::to_string(frames) + " of the " +
                       std::to_string(decoder.header.frames) + " frames the header declares");
}

} // namespace

audio_file::audio_file(const std::string &path) : path_(path), decoder_(open_by_extension(path)) {
    if (decoder_->header.channel_count < 1 || decoder_->header.sample_rate < 1)
        fail(path, "no channels or no sample rate in the header");
}

audio_file::~audio_file() = default;

const audio_header &audio_file::header() const { return decoder_->header; }

audio_data audio_file::decode() {
    audio_data audio;
    audio.channel_count = decoder_->header.channel_count;
    audio.sample_rate = decoder_->header.sample_rate;
    const size_t channels = size_t(audio.channel_count);
    decode_whole(*decoder_, path_, [&](const float *samples, size_t frames) {
        // One NaN or infinity would turn every sample of every stem into NaN.
        for (size_t k = 0; k < frames * channels; ++k) {
            if (!std::isfinite(samples[k])) {
                std::ostringstream reason;
                // samples holds only earlier blocks. With 2 channels, 88200 samples kept, k = 10
                // and 44100 Hz, the position is (44100 + 5) / 44100 s.
                reason << "non-finite sample (" << samples[k] << ") at "
                       << double(audio.samples.size() / channels + k / channels) /
                              audio.sample_rate
                       << " s";
                fail(path_, reason.str());
            }
        }
        // A block is appended only after all of its values pass the check.
        audio.samples.insert(audio.samples.end(), samples, samples + frames * channels);
    });
    if (audio.samples.empty())
        fail(path_, "no audio: the file decodes to no samples");
    // Integer division counts whole frames, so a trailing partial frame does not add to the
    // length.
    audio.length_seconds = double(audio.samples.size() / channels) / audio.sample_rate;
    return audio;
}

uint64_t audio_file::count_frames() {
    uint64_t frames = 0;
    // The samples are dropped, but decode_whole still refuses a truncated stream.
    decode_whole(*decoder_, path_, [&](const float *, size_t n) { frames += n; });
    return frames;
}

audio_data decode_audio(const std::string &path) { return audio_file(path).decode(); }

} // namespace korvelaudio
