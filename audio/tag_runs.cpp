#include "audio/decoders.hpp"

#include <cstring>

// The tags and zero padding that lie after an audio stream, and between files joined end to end,
// walked from the front.

namespace korvelaudio {

namespace {

// The number that `n` decimal digits at `p` write, or -1 if they are not all digits.
int64_t decimal(const unsigned char *p, int n) {
    int64_t value = 0;
    for (int k = 0; k < n; ++k) {
        if (p[k] < '0' || p[k] > '9')
            return -1;
        value = value * 10 + (p[k] - '0');
    }
    return value;
}

// Where a Lyrics3v2 tag that starts at `pos` ends, or `pos` if none starts there: "LYRICSBEGIN",
// its fields, each a three-letter name, a five-digit size and the value, then the size of all
// that in six digits and "LYRICS200". An ID3v1 tag follows it.
int64_t lyrics3_end(byte_window &file, int64_t pos) {
    const unsigned char *begin = file.at(pos, 11);
    if (!begin || std::memcmp(begin, "LYRICSBEGIN", 11) != 0)
        return pos;
    for (int64_t field = pos + 11;;) {
        const unsigned char *f = file.at(field, 15);
        if (!f)
            return pos;
        if (std::memcmp(f + 6, "LYRICS200", 9) == 0 && decimal(f, 6) == field - pos)
            return field + 15;
        const int64_t size = decimal(f + 3, 5);
        if (size < 0)
            return pos;
        field += 8 + size;
    }
}

// Where the tag that starts at `pos` ends, of those a file may end with, or `pos` if none starts
// there: ID3v1, and the extended "TAG+" tag that comes before one; APEv2 and Lyrics3v2.
int64_t end_tag_end(byte_window &file, int64_t pos) {
    if (const unsigned char *t = file.at(pos, 227 + 3);
        t && std::memcmp(t, "TAG+", 4) == 0 && std::memcmp(t + 227, "TAG", 3) == 0)
        return pos + 227;
    if (const unsigned char *t = file.at(pos, 128); t && std::memcmp(t, "TAG", 3) == 0)
        return pos + 128;
    const int64_t end = ape_end(file, pos);
    return end > pos ? end : lyrics3_end(file, pos);
}

} // namespace

int64_t ape_end(byte_window &file, int64_t pos) {
    if (const unsigned char *header = file.at(pos, 32);
        header && std::memcmp(header, "APETAGEX", 8) == 0 && (header[23] & 0x20)) {
        const int64_t end = pos + 32 + int64_t(le32(header + 12));
        const unsigned char *footer = file.at(end - 32, 8);
        return footer && end - 32 > pos && std::memcmp(footer, "APETAGEX", 8) == 0 ? end : pos;
    }
    for (int64_t item = pos;;) {
        const unsigned char *footer = file.at(item, 32);
        if (footer && std::memcmp(footer, "APETAGEX", 8) == 0)
            return item + 32 - int64_t(le32(footer + 12)) == pos ? item + 32 : pos;
        const unsigned char *head = file.at(item, 8);
        if (!head)
            return pos;
        const int64_t value_length = le32(head); // before the key's bytes move the window
        int64_t key_end = item + 8;
        for (const unsigned char *c; (c = file.at(key_end, 1)) && *c != 0;)
            ++key_end;
        item = key_end + 1 + value_length;
    }
}

int64_t zeros_end(byte_window &file, int64_t pos) {
    for (;;) {
        const int64_t n = std::min<int64_t>(file.size() - pos, byte_window::capacity);
        const unsigned char *bytes = n > 0 ? file.at(pos, size_t(n)) : nullptr;
        if (!bytes)
            return pos;
        for (int64_t k = 0; k < n; ++k)
            if (bytes[k] != 0)
                return pos + k;
        pos += n;
    }
}

int64_t id3v2_tag_end(byte_window &file, int64_t pos) {
    const unsigned char *h = file.at(pos, 10);
    const int64_t length = h ? id3v2_length(h) : 0;
    return length > 0 && pos + length <= file.size() ? pos + length : pos;
}

int64_t tags_end(byte_window &file, int64_t pos, int64_t id3v2_from) {
    for (;;) {
        int64_t next = id3v2_tag_end(file, pos);
        if (next > pos && pos >= id3v2_from)
            return pos;
        if (next == pos)
            next = end_tag_end(file, pos);
        if (next == pos)
            next = zeros_end(file, pos);
        if (next == pos)
            return pos;
        pos = next;
    }
}

} // namespace korvelaudio
