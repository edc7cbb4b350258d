/*
 * Writes an audio_data record to disk as a 32-bit IEEE-float WAV file. The 56-byte header is built
 * in memory with little-endian helpers. The header and the raw samples then go to a new temporary
 * file in the target's directory, which is renamed over the path only after both writes and the
 * close succeed. Every failure returns its own status code with errno set, and once the temporary
 * file exists each failure unlinks it.
 */
#include "audio/audio_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the WAV writer stores the host's floats as they are, which must be little-endian"
#endif

namespace korvelaudio {

namespace {

// Appends the low 16 bits of v, low byte first; any higher bits are dropped.
void put_u16(std::vector<unsigned char> &out, uint32_t v) {
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
}
void put_u32(std::vector<unsigned char> &out, uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}
// Copies exactly four characters and no terminator, so tag must hold at least four.
void put_tag(std::vector<unsigned char> &out, const char *tag) {
    out.insert(out.end(), tag, tag + 4);
}

// Loops until every byte is written, because write may store fewer than asked. EINTR retries, and
// a zero-byte write is reported as EIO, so errno holds a reason whenever this returns false.
bool write_all(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Removes the temporary file without losing the reason the write failed.
int give_up(const std::string &temp, int status) {
    const int reason = errno;
    ::unlink(temp.c_str());
    errno = reason;
    return status;
}

} // namespace

int encode_wav_to_disk(const audio_data &audio, const std::string &path) {
    // Samples are interleaved, so their count must be a whole number of frames.
    if (audio.channel_count < 1 || audio.sample_rate < 1 ||
        audio.samples.size() % size_t(audio.channel_count) != 0) {
        errno = EINVAL;
        return wav_bad_record;
    }
    const uint64_t data_bytes = uint64_t(audio.samples.size()) * sizeof(float);
    const uint32_t header_bytes = 56; // RIFF+WAVE 12, fmt 24, fact 12, data header 8
    // The RIFF size field counts everything after its own first 8 bytes. For example, one second
    // of 44100 Hz stereo gives 88200 samples, 352800 data bytes and a field of 352848, far below
    // the 32-bit limit.
    if (data_bytes + header_bytes - 8 > 0xFFFFFFFFull) {
        errno = EFBIG;
        return wav_too_large;
    }
    const uint32_t frames = uint32_t(audio.samples.size() / size_t(audio.channel_count));
    // Bytes per frame, e.g. 8 for stereo; multiplied by the rate it gives the byte rate written
    // below.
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
    // Float formats carry a fact chunk whose 4-byte body is the frame count.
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
    // Tries up to 100 names built from the process id and the attempt number, e.g.
    // "dir/.song.wav.1234.0.tmp". O_EXCL makes open fail rather than reuse an existing file, and
    // only that EEXIST case moves on to the next name.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = dir + "." + name + "." + std::to_string(::getpid()) + "." +
               std::to_string(attempt) + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return wav_open_failed;
    if (!write_all(fd, header.data(), header.size()) ||
        !write_all(fd, audio.samples.data(), size_t(data_bytes))) {
        // close can overwrite errno, so the write's reason is saved and restored before give_up.
        const int reason = errno;
        ::close(fd);
        errno = reason;
        return give_up(temp, wav_write_failed);
    }
    if (::close(fd) != 0)
        return give_up(temp, wav_write_failed);
    // The temporary file is removed only if rename fails; on success it has become the target.
    if (std::rename(temp.c_str(), path.c_str()) != 0)
        return give_up(temp, wav_rename_failed);
    return wav_ok;
}

} // namespace korvelaudio
