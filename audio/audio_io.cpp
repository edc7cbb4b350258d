#include "audio/audio_io.hpp"

#include <mpc/mpcdec.h>
#include <sndfile.h>
#include <wavpack/wavpack.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the WAV writer stores the host's floats as they are, which must be little-endian"
#endif

namespace korvelaudio {

namespace {

[[noreturn]] void fail(const std::string &path, const std::string &reason) {
    throw decode_error(path + ": " + reason);
}

// The text after the last dot of the file name (not of a directory name), or "".
std::string extension_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    return path.substr(dot + 1);
}

std::vector<unsigned char> read_bytes(const std::string &path, std::streamoff from,
                                      std::streamoff count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(from);
    std::vector<unsigned char> bytes(static_cast<size_t>(count));
    in.read(reinterpret_cast<char *>(bytes.data()), count);
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

std::streamoff file_size(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : -1;
}

uint32_t le32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t be32(const unsigned char *p) {
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

// libsndfile quietly shortens a WAV whose data chunk runs past the end of the file; a cut-off
// download must fail instead. Sizes of 0 and 0xFFFFFFFF mark a stream written without a known
// length and are left to the decoder.
void check_wav_data_complete(const std::string &path) {
    const std::streamoff size = file_size(path);
    std::vector<unsigned char> head = read_bytes(path, 0, 12);
    if (head.size() < 12 || std::memcmp(&head[8], "WAVE", 4) != 0)
        return;
    const bool big_endian = std::memcmp(&head[0], "RIFX", 4) == 0;
    if (!big_endian && std::memcmp(&head[0], "RIFF", 4) != 0)
        return;
    std::streamoff pos = 12;
    while (pos + 8 <= size) {
        std::vector<unsigned char> chunk = read_bytes(path, pos, 8);
        if (chunk.size() < 8)
            return;
        const uint32_t length = big_endian ? be32(&chunk[4]) : le32(&chunk[4]);
        if (std::memcmp(&chunk[0], "data", 4) == 0) {
            if (length != 0 && length != 0xFFFFFFFFu && pos + 8 + std::streamoff(length) > size)
                fail(path, "truncated: the data chunk declares " + std::to_string(length) +
                               " bytes but only " + std::to_string(size - pos - 8) +
                               " follow");
            return;
        }
        pos += 8 + std::streamoff(length) + (length & 1);
    }
}

enum class sndfile_kind { wav, flac, vorbis, opus, mp3 };

bool sndfile_format_matches(sndfile_kind kind, int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    const int sub = format & SF_FORMAT_SUBMASK;
    switch (kind) {
    case sndfile_kind::wav: return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX;
    case sndfile_kind::flac: return major == SF_FORMAT_FLAC;
    case sndfile_kind::vorbis: return major == SF_FORMAT_OGG && sub == SF_FORMAT_VORBIS;
    case sndfile_kind::opus: return major == SF_FORMAT_OGG && sub == SF_FORMAT_OPUS;
    case sndfile_kind::mp3: return major == SF_FORMAT_MPEG;
    }
    return false;
}

const char *sndfile_kind_name(sndfile_kind kind) {
    switch (kind) {
    case sndfile_kind::wav: return "a WAV file";
    case sndfile_kind::flac: return "a FLAC file";
    case sndfile_kind::vorbis: return "an Ogg Vorbis file";
    case sndfile_kind::opus: return "an Ogg Opus file";
    case sndfile_kind::mp3: return "an MP3 file";
    }
    return "";
}

// libmpg123 prints its resynchronisation notes straight to the error stream; the decoder's
// verdict is reported through decode_error, so the notes are held back while it runs.
class quiet_stderr {
  public:
    explicit quiet_stderr(bool enable) {
        if (!enable)
            return;
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0)
            ::dup2(null, STDERR_FILENO);
        if (null >= 0)
            ::close(null);
    }
    ~quiet_stderr() {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    quiet_stderr(const quiet_stderr &) = delete;
    quiet_stderr &operator=(const quiet_stderr &) = delete;

  private:
    int saved_ = -1;
};

audio_data decode_sndfile(const std::string &path, sndfile_kind kind) {
    if (kind == sndfile_kind::wav)
        check_wav_data_complete(path);

    quiet_stderr quiet(kind == sndfile_kind::mp3);
    SF_INFO info{};
    std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> file(sf_open(path.c_str(), SFM_READ, &info),
                                                       sf_close);
    if (!file)
        // libsndfile's public codes have fitting texts; its internal ones can mislead (a
        // readable file reported as "does not exist"), so they are summarised.
        fail(path, std::string("not ") + sndfile_kind_name(kind) + " or damaged (" +
                       (sf_error(nullptr) <= SF_ERR_UNSUPPORTED_ENCODING
                            ? sf_strerror(nullptr)
                            : "unrecognised or damaged data") +
                       ")");
    if (!sndfile_format_matches(kind, info.format))
        fail(path, std::string("not ") + sndfile_kind_name(kind));
    if (info.channels < 1 || info.samplerate < 1)
        fail(path, "no channels or no sample rate in the header");

    audio_data audio;
    audio.channel_count = info.channels;
    audio.sample_rate = info.samplerate;
    const sf_count_t block = 65536;
    std::vector<float> buffer(size_t(block) * size_t(info.channels));
    sf_count_t frames = 0;
    for (sf_count_t got; (got = sf_readf_float(file.get(), buffer.data(), block)) > 0;) {
        audio.samples.insert(audio.samples.end(), buffer.begin(),
                             buffer.begin() + got * info.channels);
        frames += got;
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR)
        fail(path, sf_strerror(file.get()));
    if (info.frames != SF_COUNT_MAX && frames < info.frames)
        fail(path, "truncated: decoded " + std::to_string(frames) + " of " +
                       std::to_string(info.frames) + " frames");
    audio.length_seconds = double(frames) / double(audio.sample_rate);
    return audio;
}

audio_data decode_wavpack(const std::string &path) {
    char error[80] = "";
    std::unique_ptr<WavpackContext, WavpackContext *(*)(WavpackContext *)> context(
        WavpackOpenFileInput(path.c_str(), error, OPEN_NORMALIZE, 0), WavpackCloseFile);
    if (!context)
        fail(path, error[0] ? error : "not a WavPack file");
    WavpackContext *wpc = context.get();
    const int channels = WavpackGetNumChannels(wpc);
    const int rate = int(WavpackGetSampleRate(wpc));
    if (channels < 1 || rate < 1)
        fail(path, "no channels or no sample rate in the header");
    const bool is_float = WavpackGetMode(wpc) & MODE_FLOAT;
    // Integer samples come back right-justified in their container of 1 to 4 bytes.
    const float scale = 1.0f / float(1u << (8 * WavpackGetBytesPerSample(wpc) - 1));
    const int64_t expected = WavpackGetNumSamples64(wpc);

    audio_data audio;
    audio.channel_count = channels;
    audio.sample_rate = rate;
    const uint32_t block = 65536;
    std::vector<int32_t> buffer(size_t(block) * size_t(channels));
    int64_t frames = 0;
    for (uint32_t got; (got = WavpackUnpackSamples(wpc, buffer.data(), block)) > 0;) {
        const size_t n = size_t(got) * size_t(channels);
        const size_t at = audio.samples.size();
        audio.samples.resize(at + n);
        for (size_t k = 0; k < n; ++k) {
            if (is_float) {
                float v;
                std::memcpy(&v, &buffer[k], sizeof v);
                audio.samples[at + k] = v;
            } else {
                audio.samples[at + k] = float(buffer[k]) * scale;
            }
        }
        frames += got;
    }
    if (WavpackGetNumErrors(wpc) > 0)
        fail(path, "corrupt: " + std::to_string(WavpackGetNumErrors(wpc)) +
                       " damaged WavPack blocks");
    if (expected >= 0 && frames < expected)
        fail(path, "truncated: decoded " + std::to_string(frames) + " of " +
                       std::to_string(expected) + " frames");
    audio.length_seconds = double(frames) / double(rate);
    return audio;
}

audio_data decode_musepack(const std::string &path) {
    mpc_reader reader;
    if (mpc_reader_init_stdio(&reader, path.c_str()) != MPC_STATUS_OK)
        fail(path, std::strerror(errno ? errno : EIO));
    std::unique_ptr<mpc_reader, void (*)(mpc_reader *)> reader_guard(&reader,
                                                                    mpc_reader_exit_stdio);
    std::unique_ptr<mpc_demux, void (*)(mpc_demux *)> demux(mpc_demux_init(&reader),
                                                            mpc_demux_exit);
    if (!demux)
        fail(path, "not a Musepack file");
    mpc_streaminfo info;
    mpc_demux_get_info(demux.get(), &info);
    const int channels = int(info.channels);
    const int rate = int(info.sample_freq);
    if (channels < 1 || rate < 1)
        fail(path, "no channels or no sample rate in the header");
    const int64_t expected = int64_t(info.samples) - int64_t(info.beg_silence);

    audio_data audio;
    audio.channel_count = channels;
    audio.sample_rate = rate;
    std::vector<MPC_SAMPLE_FORMAT> buffer(MPC_DECODER_BUFFER_LENGTH);
    int64_t frames = 0;
    for (;;) {
        mpc_frame_info frame;
        frame.buffer = buffer.data();
        if (mpc_demux_decode(demux.get(), &frame) != MPC_STATUS_OK)
            fail(path, "corrupt Musepack stream after " + std::to_string(frames) + " frames");
        if (frame.bits == -1)
            break;
        audio.samples.insert(audio.samples.end(), buffer.begin(),
                             buffer.begin() + size_t(frame.samples) * size_t(channels));
        frames += frame.samples;
        // A damaged header can promise an endless stream; never decode past what it declared.
        if (expected > 0 && frames > expected + MPC_DECODER_BUFFER_LENGTH)
            fail(path, "corrupt: more frames than the header declares");
    }
    if (expected > 0 && frames < expected)
        fail(path, "truncated: decoded " + std::to_string(frames) + " of " +
                       std::to_string(expected) + " frames");
    audio.length_seconds = double(frames) / double(rate);
    return audio;
}

void put_u16(std::vector<unsigned char> &out, uint32_t v) {
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
}
void put_u32(std::vector<unsigned char> &out, uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}
void put_tag(std::vector<unsigned char> &out, const char *tag) {
    out.insert(out.end(), tag, tag + 4);
}

bool write_all(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

audio_data decode_audio(const std::string &path) {
    if (::access(path.c_str(), R_OK) != 0)
        fail(path, std::strerror(errno));
    const std::string ext = extension_of(path);
    if (ext == "wav" || ext == "wave")
        return decode_sndfile(path, sndfile_kind::wav);
    if (ext == "flac")
        return decode_sndfile(path, sndfile_kind::flac);
    if (ext == "ogg")
        return decode_sndfile(path, sndfile_kind::vorbis);
    if (ext == "opus")
        return decode_sndfile(path, sndfile_kind::opus);
    if (ext == "mp3")
        return decode_sndfile(path, sndfile_kind::mp3);
    if (ext == "wv")
        return decode_wavpack(path);
    if (ext == "mpc" || ext == "mpp")
        return decode_musepack(path);
    fail(path, "unknown file extension \"" + ext +
                   "\" (expected wav, wave, wv, flac, ogg, opus, mpc, mpp or mp3)");
}

int encode_wav_to_disk(const audio_data &audio, const std::string &path) {
    if (audio.channel_count < 1 || audio.sample_rate < 1 ||
        audio.samples.size() % size_t(audio.channel_count) != 0)
        return wav_bad_record;
    const uint64_t data_bytes = uint64_t(audio.samples.size()) * sizeof(float);
    const uint32_t header_bytes = 56; // RIFF+WAVE 12, fmt 24, fact 12, data header 8
    if (data_bytes + header_bytes - 8 > 0xFFFFFFFFull)
        return wav_too_large;
    const uint32_t frames = uint32_t(audio.samples.size() / size_t(audio.channel_count));
    const uint32_t block_align = uint32_t(audio.channel_count) * sizeof(float);

    std::vector<unsigned char> header;
    put_tag(header, "RIFF");
    put_u32(header, uint32_t(data_bytes + header_bytes - 8));
    put_tag(header, "WAVE");
    put_tag(header, "fmt ");
    put_u32(header, 16);
    put_u16(header, 3); // IEEE float
    put_u16(header, uint32_t(audio.channel_count));
    put_u32(header, uint32_t(audio.sample_rate));
    put_u32(header, uint32_t(audio.sample_rate) * block_align);
    put_u16(header, block_align);
    put_u16(header, 32);
    put_tag(header, "fact");
    put_u32(header, 4);
    put_u32(header, frames);
    put_tag(header, "data");
    put_u32(header, uint32_t(data_bytes));

    // A name of our own in the target's directory, so the final rename cannot cross file systems.
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = dir + "." + name + "." + std::to_string(::getpid()) + "." +
               std::to_string(attempt) + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return wav_open_failed;
    bool ok = write_all(fd, header.data(), header.size()) &&
              write_all(fd, audio.samples.data(), size_t(data_bytes));
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(temp.c_str());
        return wav_write_failed;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return wav_rename_failed;
    }
    return wav_ok;
}

} // namespace korvelaudio
