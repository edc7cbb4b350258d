#include "audio/decoders.hpp"

#include <cstring>

namespace korvelaudio {

// Data sizes of 0 and 0xFFFFFFFF mark a stream written without a known length and are left to
// the decoder. RF64 keeps the real size in its "ds64" chunk, and libsndfile reads that size
// whatever the data chunk's own 32-bit field holds (0xFFFFFFFF as written, but also 0 or a stale
// small value), so the check does too.
void check_wav_chunks(const std::string &path) {
    byte_window file(path);
    const unsigned char *head = file.at(0, 12);
    if (!head || std::memcmp(head + 8, "WAVE", 4) != 0)
        return;
    const bool big_endian = std::memcmp(head, "RIFX", 4) == 0;
    const bool rf64 = std::memcmp(head, "RF64", 4) == 0;
    if (!big_endian && !rf64 && std::memcmp(head, "RIFF", 4) != 0)
        return;

    const int64_t size = file.size();
    bool have_ds64 = false;
    uint64_t ds64_data_size = 0;
    for (int64_t pos = 12; pos < size;) {
        const unsigned char *chunk = file.at(pos, 8);
        if (!chunk)
            fail(path, "truncated: the file ends inside the header of the chunk at byte " +
                           std::to_string(pos));
        uint64_t length = big_endian ? be32(chunk + 4) : le32(chunk + 4);
        if (rf64 && std::memcmp(chunk, "ds64", 4) == 0) {
            const unsigned char *sizes = file.at(pos + 8, 24); // RIFF, data and frame counts
            if (length < 24 || !sizes)
                fail(path, "truncated or corrupt RF64 \"ds64\" chunk");
            ds64_data_size = le64(sizes + 8);
            have_ds64 = true;
        }
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (rf64 && !have_ds64)
                fail(path, "corrupt: an RF64 file without a \"ds64\" chunk before its data");
            if (rf64)
                length = ds64_data_size;
            if (length == 0 || (!rf64 && length == 0xFFFFFFFFu))
                return;
            const uint64_t follow = uint64_t(size - pos - 8);
            if (length > follow)
                fail(path, std::string("truncated: the ") + (rf64 ? "\"ds64\"" : "data") +
                               " chunk declares " + std::to_string(length) +
                               " bytes of data but only " + std::to_string(follow) + " follow");
            return;
        }
        pos += 8 + int64_t(length) + int64_t(length & 1);
    }
}

} // namespace korvelaudio
