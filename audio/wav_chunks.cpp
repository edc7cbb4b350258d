#include "audio/decoders.hpp"

#include <cstring>

namespace korvelaudio {

// A writer that cannot go back to fill in the sizes (one writing to a pipe) leaves a placeholder
// for the data chunk's size: 0, or a size within 64 KiB under 2 or 4 GiB (0x7FFFF000 from sox,
// 0x7FFFFFFF from lame, these less the header's length from others, 0xFFFFFFFF); or a RIFF size
// that stops at the header. The data then runs to the end of the file. A writer that did fill
// them in leaves a RIFF size that holds the data as declared and ends where the file ends; that
// size is real whatever its value, and a file shorter than it is truncated.
//
// RF64 keeps the real size in its "ds64" chunk, and libsndfile reads that size whatever the data
// chunk's own 32-bit field holds (0xFFFFFFFF as written, but also 0 or a stale small value), so
// the check does too.
wav_unsized_data check_wav_chunks(const std::string &path) {
    byte_window file(path);
    const unsigned char *head = file.at(0, 12);
    if (!head || std::memcmp(head + 8, "WAVE", 4) != 0)
        return {};
    const bool big_endian = std::memcmp(head, "RIFX", 4) == 0;
    const bool rf64 = std::memcmp(head, "RF64", 4) == 0;
    if (!big_endian && !rf64 && std::memcmp(head, "RIFF", 4) != 0)
        return {};
    const uint64_t riff_end = uint64_t(big_endian ? be32(head + 4) : le32(head + 4)) + 8;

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
            const uint64_t start = uint64_t(pos + 8), follow = uint64_t(size) - start;
            const bool placeholder =
                length == 0 || length >> 16 == 0x7FFF || length >> 16 == 0xFFFF;
            const bool riff_ends_file =
                riff_end == uint64_t(size) || riff_end + 1 == uint64_t(size);
            const bool filled_in = riff_ends_file && riff_end >= start + length;
            const bool riff_stops_at_header = riff_end <= start;
            if (!rf64 && !filled_in && (placeholder || (riff_stops_at_header && length > follow))) {
                if (follow > 0xFFFFFFFFu)
                    fail(path, "unsupported: the data chunk states no size and the " +
                                   std::to_string(follow) + " bytes after it are more than a "
                                   "WAV file can hold (4 GiB)");
                return {pos + 4, uint32_t(follow), big_endian};
            }
            if (length > follow)
                fail(path, std::string("truncated: the ") + (rf64 ? "\"ds64\"" : "data") +
                               " chunk declares " + std::to_string(length) +
                               " bytes of data but only " + std::to_string(follow) + " follow");
            return {};
        }
        pos += 8 + int64_t(length) + int64_t(length & 1);
    }
    return {};
}

} // namespace korvelaudio
