#ifndef KORVEL_TESTS_AUDIO_FIXTURES_HPP
#define KORVEL_TESTS_AUDIO_FIXTURES_HPP

// The audio tests' fixtures, made by the real encoders once per test process, and the byte
// helpers that build damaged files from them.

#include "audio/audio_io.hpp"
#include "tests/temp_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using korvelaudio::audio_data;
using korvelaudio::decode_audio;
using korvelaudio::decode_error;
using korvelaudio::encode_wav_to_disk;

namespace audio_fixtures {

inline std::string dir; // fixtures of this process, made by the real encoders

inline void sh(const std::string &command) { temp_files::sh_in(dir, command); }

inline std::string at(const std::string &name) { return dir + "/" + name; }

inline std::vector<unsigned char> bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// The decode_error's text for `file`, or "" if it decodes. A decoder that loops for ever on a
// damaged file ends the test process after a minute, naming the file, instead of hanging it.
inline std::string refusal(const std::string &file) {
    static char hung[512];
    std::snprintf(hung, sizeof hung, "decoding %s did not end\n", file.c_str());
    std::signal(SIGALRM, [](int) {
        (void)!write(2, hung, std::strlen(hung));
        _exit(1);
    });
    alarm(60);
    std::string why;
    try {
        decode_audio(at(file));
    } catch (const decode_error &e) {
        why = e.what();
    }
    alarm(0);
    return why;
}

using bytes = std::vector<unsigned char>;

// A file made from the fixtures, damaged or not, and what decoding it must give.
struct damage_case {
    std::string file;
    bytes contents;
    std::string reason;                 // the start of what follows "<path>: "; "" if it decodes
    std::vector<std::string> originals = {}; // whose samples, in turn, it then decodes to
};

// Writes each case's file: it is refused in one line that names it and starts with its reason,
// or it decodes to exactly its originals' samples.
inline void check_damage(const std::vector<damage_case> &cases) {
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.file);
        write_bytes(at(c.file), c.contents);
        if (c.reason.empty()) {
            std::vector<float> expected;
            for (const std::string &original : c.originals) {
                const std::vector<float> part = decode_audio(at(original)).samples;
                expected.insert(expected.end(), part.begin(), part.end());
            }
            EXPECT_EQ(decode_audio(at(c.file)).samples, expected);
        } else {
            const std::string why = refusal(c.file);
            EXPECT_EQ(why.rfind(at(c.file) + ": " + c.reason, 0), 0u) << why;
            EXPECT_EQ(why.find('\n'), std::string::npos) << why;
        }
    }
}


inline bytes noise_bytes(size_t n, unsigned state) {
    bytes noise(n);
    for (unsigned char &b : noise)
        b = (state = state * 1103515245u + 12345u) >> 24;
    return noise;
}

inline bytes join(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline bytes first(const bytes &b, size_t n) { return {b.begin(), b.begin() + long(std::min(n, b.size()))}; }

inline bytes from(const bytes &b, size_t n) { return {b.begin() + long(n), b.end()}; }

inline bytes text(const std::string &t) { return {t.begin(), t.end()}; }

inline bytes le32_bytes(uint64_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

inline bytes le64_bytes(uint64_t v) { return join({le32_bytes(v), le32_bytes(v >> 32)}); }

// Where the last page of an Ogg file starts.
inline size_t last_ogg_page(const bytes &b) {
    const std::string magic = "OggS";
    return size_t(std::find_end(b.begin(), b.end(), magic.begin(), magic.end()) - b.begin());
}

// Where each page of an Ogg file starts, page after page from the first byte.
inline std::vector<size_t> ogg_pages(const bytes &b) {
    std::vector<size_t> starts;
    for (size_t pos = 0; pos + 27 <= b.size();) {
        starts.push_back(pos);
        size_t length = 27 + b[pos + 26];
        for (size_t k = 0; k < b[pos + 26]; ++k)
            length += b[pos + 27 + k];
        pos += length;
    }
    return starts;
}

// An APEv2 tag of one item, as taggers append it to MP3 files: the item, then a 32-byte footer.
inline bytes ape_tag() {
    const bytes item = join({le32_bytes(5), le32_bytes(0), text(std::string("Title\0hello", 11))});
    return join({item, text("APETAGEX"), le32_bytes(2000), le32_bytes(item.size() + 32),
                 le32_bytes(1), bytes(12, 0)});
}

// The same with its header, as mp3gain and foobar2000 write it: the footer's flags announce the
// header (bit 31), whose flags say it is the header (bit 29).
inline bytes ape_tag_with_header() {
    bytes footer = ape_tag();
    footer[footer.size() - 9] |= 0x80;
    bytes header = from(footer, footer.size() - 32);
    header[23] |= 0x20;
    return join({header, footer});
}

// A Lyrics3v2 tag, as taggers put it before a file's ID3v1 tag: "LYRICSBEGIN", fields of a
// three-letter name, a five-digit size and the value, the size of all that in six digits and
// "LYRICS200".
inline bytes lyrics3_tag() {
    const std::string body =
        "LYRICSBEGIN" "IND00003110" "LYR00019[00:01]hello, world" "ETT00005title";
    char size[7];
    std::snprintf(size, sizeof size, "%06zu", body.size());
    return text(body + size + "LYRICS200");
}

// LAME's checksum of its tag, over the tag's frame up to the checksum's two bytes: CRC-16,
// polynomial 0x8005 least significant bit first.
inline uint16_t lame_crc16(const unsigned char *p, size_t n) {
    uint16_t crc = 0;
    for (size_t k = 0; k < n; ++k) {
        crc ^= p[k];
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? uint16_t(crc >> 1 ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

// Where each frame of an MPEG-1 or MPEG-2 layer III stream starts, frame after frame from the
// first byte.
inline std::vector<size_t> mp3_frames(const bytes &b) {
    static const int kbps[2][15] = {
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
    static const int rates[3] = {44100, 48000, 32000};
    std::vector<size_t> starts;
    for (size_t pos = 0; pos + 4 <= b.size() && b[pos] == 0xFF;) {
        starts.push_back(pos);
        const bool mpeg1 = (b[pos + 1] >> 3 & 3) == 3;
        const int rate = rates[b[pos + 2] >> 2 & 3] >> (mpeg1 ? 0 : 1);
        pos += size_t((mpeg1 ? 144 : 72) * kbps[!mpeg1][b[pos + 2] >> 4] * 1000 / rate +
                      (b[pos + 2] >> 1 & 1));
    }
    return starts;
}

// An ID3v2 tag of one text frame and `padding` zero bytes, as version 2.`version` with the given
// header flags (0x10: a footer follows); its header states `size_error` bytes more than it holds.
inline bytes id3v2_tag(int version, int flags, size_t padding, long size_error = 0) {
    const bytes frame = join({text("TIT2"), {0, 0, 0, 6, 0, 0, 0}, text("hello")});
    const size_t size = frame.size() + padding + size_t(size_error);
    const bytes syncsafe = {uint8_t(size >> 21 & 127), uint8_t(size >> 14 & 127),
                            uint8_t(size >> 7 & 127), uint8_t(size & 127)};
    const bytes head = {uint8_t(version), 0, uint8_t(flags)};
    return join({text("ID3"), head, syncsafe, frame, bytes(padding, 0),
                 flags & 0x10 ? join({text("3DI"), head, syncsafe}) : bytes()});
}

// FLAC's frame checksum: CRC-16, polynomial 0x8005, most significant bit first. Over a whole
// frame, its own checksum included, it comes to 0.
inline uint16_t flac_crc16(const unsigned char *p, size_t n) {
    uint16_t crc = 0;
    for (size_t k = 0; k < n; ++k) {
        crc ^= uint16_t(p[k] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 0x8000 ? uint16_t(crc << 1 ^ 0x8005) : uint16_t(crc << 1);
    }
    return crc;
}

// Where the frames of a FLAC file begin: after "fLaC" and the metadata blocks, each a
// last-block flag and type, a 24-bit length and the block.
inline size_t flac_frames_start(const bytes &b) {
    size_t pos = 4;
    for (bool last = false; !last && pos + 4 <= b.size();) {
        last = b[pos] & 0x80;
        pos += 4 + (size_t(b[pos + 1]) << 16 | size_t(b[pos + 2]) << 8 | b[pos + 3]);
    }
    return pos;
}

// The bytes of the frame or sample number in the FLAC frame header at `pos`, coded as UTF-8
// is: 1 to 7, as many as the leading ones of its first byte.
inline size_t flac_number_length(const bytes &b, size_t pos) {
    size_t n = 0;
    while (n < 7 && b[pos + 4] & (0x80 >> n))
        ++n;
    return std::max<size_t>(n, 1);
}

// One bit flipped in a sample of the frame in the middle of a FLAC file of verbatim frames of 1152
// 16-bit samples, two independent channels; with fix_crc, the frame's CRC-16 is made to match
// again, so that only the stream's MD5 can tell.
inline bytes flip_verbatim_sample(bytes b, bool fix_crc) {
    size_t pos = flac_frames_start(b);
    // A frame: sync code and four fields in 4 bytes, the frame number, a CRC-8; per channel a
    // one-byte subframe header and the samples; a CRC-16.
    while (pos + 5 <= b.size()) {
        const size_t end = pos + 4 + flac_number_length(b, pos) + 1 + 2 * (1 + 1152 * 2) + 2;
        if (end > b.size() || flac_crc16(&b[pos], end - pos) != 0)
            break; // not the layout asked of the encoder
        if (end > b.size() / 2) {
            b[(pos + end) / 2] ^= 0x10;
            if (fix_crc) {
                const uint16_t crc = flac_crc16(&b[pos], end - 2 - pos);
                b[end - 2] = uint8_t(crc >> 8);
                b[end - 1] = uint8_t(crc);
            }
            return b;
        }
        pos = end;
    }
    ADD_FAILURE() << "no verbatim frame found at byte " << pos;
    return b;
}

class AudioIo : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = temp_files::make_temp_dir("korvel_audio");
        ASSERT_FALSE(dir.empty());
        // One second of two tones, a different one per channel, at each sample layout.
        sh("sox -D -n -r 44100 -c 2 -b 16 s16.wav synth 1 sine 440 sine 660 vol 0.5");
        sh("sox -D -n -r 44100 -c 1 -b 24 m24.wav synth 1 sine 440 vol 0.5");
        sh("sox -D -n -r 44100 -c 1 -e floating-point -b 32 mf32.wav synth 1 sine 440 vol 0.5");
        sh("sox -D -n -r 44100 -c 2 -e floating-point -b 32 f32.wav synth 1 sine 440 sine 660 vol 0.5");
        sh("sox -D -n -r 44100 -c 2 -b 8 s8.wav synth 1 sine 440 sine 660 vol 0.5");
        sh("cp s16.wav s16.wave");
        sh("flac -s s16.wav -o s16.flac");
        sh("flac -s m24.wav -o m24.flac && flac -s s8.wav -o s8.flac");
        // Raw samples from a pipe, the stream to one: the encoder can neither know the length
        // before nor write it (or the MD5) back after, and leaves both 0.
        sh("(sox s16.wav -t raw - | flac -s --force-raw-format --endian=little --sign=signed "
           "--channels=2 --bps=16 --sample-rate=44100 - -c > pipe.flac)");
        sh("oggenc -Q s16.wav -o s16.ogg");
        sh("opusenc --quiet s16.wav s16.opus");
        sh("lame --quiet s16.wav s16.mp3");
        sh("wavpack -q -y s16.wav -o s16.wv");
        sh("wavpack -q -y m24.wav -o m24.wv");
        sh("wavpack -q -y f32.wav -o f32.wv");
        sh("mpcenc --silent s16.wav s16.mpc");
        sh("cp s16.mpc s16.mpp");
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
};

inline double snr_db(const audio_data &ref, const audio_data &got) {
    double signal = 0, noise = 0;
    for (size_t k = 0; k < ref.samples.size(); ++k) {
        const double d = double(got.samples[k]) - ref.samples[k];
        signal += double(ref.samples[k]) * ref.samples[k];
        noise += d * d;
    }
    return noise == 0 ? 1e9 : 10 * std::log10(signal / noise);
}

// An Ogg page with its checksum taken again over what it now holds: CRC-32 with polynomial
// 0x04C11DB7 most significant bit first, with its own field as zeros.
inline bytes with_ogg_checksum(bytes page) {
    std::fill(page.begin() + 22, page.begin() + 26, 0);
    uint32_t crc = 0;
    for (unsigned char b : page) {
        crc ^= uint32_t(b) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
    }
    const bytes field = le32_bytes(crc);
    std::copy(field.begin(), field.end(), page.begin() + 22);
    return page;
}

// One Ogg page holding `body` (at most 254 bytes) as one whole packet, or cut into the segments
// `lacing` gives, with header type `type` (0x01: it goes on with a packet begun before, 0x02: the
// stream's first page, 0x04: its last) and granule position 0.
inline bytes ogg_page(uint8_t type, uint32_t serial, uint32_t number, const bytes &body,
                      bytes lacing = {}) {
    if (lacing.empty())
        lacing = {uint8_t(body.size())};
    return with_ogg_checksum(join({text("OggS"), {0, type}, le64_bytes(0), le32_bytes(serial),
                                   le32_bytes(number), le32_bytes(0), {uint8_t(lacing.size())},
                                   lacing, body}));
}

// The Ogg pages of one stream from byte `pos` to the end, each numbered `shift` more than it was.
inline bytes renumbered_ogg_pages(const bytes &b, size_t pos, int shift) {
    const bytes rest = from(b, pos);
    std::vector<size_t> starts = ogg_pages(rest);
    starts.push_back(rest.size());
    bytes out;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        bytes page(rest.begin() + long(starts[k]), rest.begin() + long(starts[k + 1]));
        const uint32_t number = uint32_t(page[18] | page[19] << 8 | page[20] << 16) |
                                uint32_t(page[21]) << 24;
        const bytes field = le32_bytes(number + uint32_t(shift));
        std::copy(field.begin(), field.end(), page.begin() + 18);
        const bytes checked = with_ogg_checksum(page);
        out.insert(out.end(), checked.begin(), checked.end());
    }
    return out;
}

} // namespace audio_fixtures

using namespace audio_fixtures;

#endif
