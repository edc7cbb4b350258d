#include "audio/decoders.hpp"

#include <cstring>
#include <map>

namespace korvelaudio {

namespace {

// The Ogg checksum: CRC-32 with polynomial 0x04C11DB7, not reflected, starting from 0; `crc`
// carries it over from the bytes before these.
uint32_t ogg_crc(uint32_t crc, const unsigned char *bytes, size_t n) {
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k)
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    for (size_t k = 0; k < n; ++k)
        crc = (crc << 8) ^ table[((crc >> 24) ^ bytes[k]) & 0xFF];
    return crc;
}

} // namespace

// Every logical stream ends with a page that carries the end-of-stream flag (0x04 in the page's
// header type); a file that stops before it was cut short. Bytes after the end of every stream
// belong to none and are left alone.
void check_ogg_pages(const std::string &path) {
    byte_window file(path);
    const int64_t size = file.size();
    std::map<uint32_t, bool> ended; // by serial number: its end-of-stream page was seen
    const auto all_ended = [&] {
        for (const auto &stream : ended)
            if (!stream.second)
                return false;
        return true;
    };

    for (int64_t pos = 0; pos < size;) {
        const unsigned char *head = file.at(pos, 27);
        if (!head || std::memcmp(head, "OggS", 4) != 0) {
            if (pos == 0 || all_ended())
                return; // not an Ogg file (the decoder says so), or trailing bytes
            const int64_t left = size - pos;
            const unsigned char *rest = file.at(pos, size_t(std::min<int64_t>(left, 4)));
            if (!head && rest && std::memcmp(rest, "OggS", size_t(std::min<int64_t>(left, 4))) == 0)
                fail(path, "truncated: the file ends inside the Ogg page at byte " +
                               std::to_string(pos));
            fail(path, "corrupt: no Ogg page at byte " + std::to_string(pos));
        }
        const size_t segments = head[26];
        const unsigned char *lacing = file.at(pos + 27, segments);
        size_t body = 0;
        for (size_t k = 0; lacing && k < segments; ++k)
            body += lacing[k];
        const size_t length = 27 + segments + body;
        const unsigned char *bytes = lacing ? file.at(pos, length) : nullptr;
        if (!bytes)
            fail(path, "truncated: the file ends inside the Ogg page at byte " +
                           std::to_string(pos));

        // The checksum is taken with its own four bytes as zeros.
        static const unsigned char zeros[4] = {0, 0, 0, 0};
        const uint32_t crc =
            ogg_crc(ogg_crc(ogg_crc(0, bytes, 22), zeros, 4), bytes + 26, length - 26);
        if (crc != le32(bytes + 22))
            fail(path, "corrupt: the Ogg page at byte " + std::to_string(pos) +
                           " fails its checksum");
        bool &stream_ended = ended[le32(bytes + 14)];
        stream_ended = stream_ended || (bytes[5] & 0x04) != 0;
        pos += int64_t(length);
    }
    if (!all_ended())
        fail(path, "truncated: the Ogg stream stops before its last page");
}

} // namespace korvelaudio
