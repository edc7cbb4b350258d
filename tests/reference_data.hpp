/*
 * Locates the reference outputs and model files, verifies a model file against the SHA-256 listed
 * in the reference README, and scores computed outputs against the stored strided samples.
 * model_file makes the file through temp_files::made_model, hashes it with sha256_of and compares
 * that with listed_sha256. read_npy loads a reference array, and strided_mismatch walks it,
 * calling the caller's function only at the stored sample positions. Failures are reported with
 * ADD_FAILURE, which lets the test go on, and are signalled to the caller by an empty string or
 * vector.
 */
#ifndef KORVEL_TESTS_REFERENCE_DATA_HPP
#define KORVEL_TESTS_REFERENCE_DATA_HPP

// The reference outputs in tests/data/reference (its README says how they were made): computed
// independently in double precision for model files that make_model writes, stored as every 61st
// sample in little-endian float32 .npy files.

#include "tests/temp_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace reference_data {

// The spacing, in samples, of the stored reference values: entry j of a stored row is sample 61 j
// of the full output.
constexpr long stride = 61;

inline std::string path(const std::string &name) {
    return std::string(KORVEL_SOURCE_DIR) + "/tests/data/reference/" + name;
}

struct npy_array {
    std::vector<long> shape;
    std::vector<float> values; // row-major, as stored
};

inline npy_array read_npy(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + file);
    char magic[8];
    in.read(magic, 8);
    if (!in || std::string(magic + 1, 5) != "NUMPY")
        throw std::runtime_error(file + ": not a .npy file");
    std::uint32_t header_len = 0;
    // Byte 6 is the .npy major version; version 1 has a 2-byte header length, later ones 4 bytes.
    if (magic[6] == 1) {
        std::uint16_t h = 0;
        in.read(reinterpret_cast<char *>(&h), 2);
        header_len = h;
    } else {
        in.read(reinterpret_cast<char *>(&header_len), 4);
    }
    std::string header(header_len, '\0');
    in.read(&header[0], header_len);
    if (header.find("'<f4'") == std::string::npos ||
        header.find("'fortran_order': False") == std::string::npos)
        throw std::runtime_error(file + ": expected little-endian float32 in C order");
    npy_array a;
    const auto open = header.find('(', header.find("'shape'"));
    const auto close = header.find(')', open);
    const std::string dims = header.substr(open + 1, close - open - 1);
    long count = 1;
    // Items without a digit are skipped, so a one-dimensional "(5,)" yields shape {5}, and an
    // empty tuple leaves the shape empty with count 1.
    for (std::size_t pos = 0; pos < dims.size();) {
        const auto comma = dims.find(',', pos);
        const std::string item =
            dims.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (item.find_first_of("0123456789") != std::string::npos) {
            a.shape.push_back(std::stol(item));
            count *= a.shape.back();
        }
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    a.values.resize(size_t(count));
    in.read(reinterpret_cast<char *>(a.values.data()), count * 4);
    if (!in)
        throw std::runtime_error(file + ": data cut short");
    return a;
}

// SHA-256 of a file's bytes, in lower-case hex.
inline std::string sha256_of(const std::string &file) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    // Compresses one 64-byte block into h. The 16 big-endian words are expanded to a 64-word
    // schedule, then 64 rounds update a working copy that is added back into h.
    const auto block = [&](const unsigned char *p) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 |
                   uint32_t(p[4 * i + 2]) << 8 | uint32_t(p[4 * i + 3]);
        for (int i = 16; i < 64; ++i)
            w[i] = w[i - 16] + (rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3)) +
                   w[i - 7] + (rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10));
        std::array<uint32_t, 8> v = h;
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = v[7] + (rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25)) +
                                ((v[4] & v[5]) ^ (~v[4] & v[6])) + k[i] + w[i];
            const uint32_t t2 = (rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22)) +
                                ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
            v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        for (int i = 0; i < 8; ++i)
            h[size_t(i)] += v[size_t(i)];
    };

    std::ifstream in(file, std::ios::binary);
    if (!in)
        return "";
    // Reads in 1 MiB chunks. Full 64-byte blocks are hashed as they arrive, and any remainder is
    // moved to the front of the buffer so the next read appends to it.
    std::vector<unsigned char> buffer(1 << 20);
    uint64_t length = 0;
    size_t held = 0; // bytes at the start of buffer not yet hashed
    for (;;) {
        in.read(reinterpret_cast<char *>(buffer.data() + held),
                std::streamsize(buffer.size() - held));
        const size_t got = size_t(in.gcount());
        length += got;
        held += got;
        const size_t whole = held / 64 * 64;
        for (size_t at = 0; at < whole; at += 64)
            block(&buffer[at]);
        std::copy(buffer.begin() + long(whole), buffer.begin() + long(held), buffer.begin());
        held -= whole;
        // A short read sets the stream's fail state, so the loop ends after the last partial chunk
        // has been processed; held is then below 64.
        if (!in)
            break;
    }
    // The tail: a 1 bit, zeros up to 56 bytes mod 64, the length in bits big-endian.
    std::vector<unsigned char> tail(buffer.begin(), buffer.begin() + long(held));
    tail.push_back(0x80);
    // With 10 bytes held, the tail is those 10 bytes plus 0x80, padded to 56, plus 8 length bytes:
    // one block. With 60 held, the 61 bytes pad to 120 and the tail is two blocks.
    while (tail.size() % 64 != 56)
        tail.push_back(0);
    for (int i = 7; i >= 0; --i)
        tail.push_back(uint8_t((length * 8) >> (8 * i)));
    for (size_t at = 0; at < tail.size(); at += 64)
        block(&tail[at]);

    std::string hex;
    for (uint32_t word : h) {
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x", word);
        hex += digits;
    }
    return hex;
}

// The sha256 that the README's table gives for the model file `name` ("p4.bin"), or "".
inline std::string listed_sha256(const std::string &name) {
    std::ifstream in(path("README.md"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("| " + name + " |", 0) == 0) {
            const size_t end = line.find_last_not_of(" |");
            const size_t start = line.find_last_of(' ', end) + 1;
            return line.substr(start, end + 1 - start);
        }
    return "";
}

// The reference model `name`, written into the build directory by make_model with `args`; ""
// (and the test fails) if it cannot be made or is not the file the references were computed for.
inline std::string model_file(const std::string &name, const std::string &args) {
    const std::string file = temp_files::made_model(name, args);
    if (file.empty()) {
        ADD_FAILURE() << "make_model " << args << " failed";
        return "";
    }
    const std::string expected = listed_sha256(name), got = sha256_of(file);
    // A missing listing counts as a failure just as a mismatch does, so a model file is used only
    // when its hash is listed and equal.
    if (expected.empty() || got != expected) {
        ADD_FAILURE() << "make_model " << args << " no longer writes the model file the "
                      << "references were computed for: sha256 " << got << ", the reference "
                      << "README lists " << (expected.empty() ? "none" : expected);
        return "";
    }
    return file;
}

// Per source s: max |ours(s, c, stride j) - ref[s][c][j]| / RMS(ref[s]) over ref's (S, 2, J)
// samples, printed with `label`. `ours` must be finite wherever it is compared.
template <class Ours>
std::vector<double> strided_mismatch(const npy_array &ref, Ours &&ours, const std::string &label) {
    std::vector<double> mismatch;
    // Only (S, 2, J) arrays are accepted: S sources, two channels, J stored samples each.
    if (ref.shape.size() != 3 || ref.shape[1] != 2) {
        ADD_FAILURE() << label << ": reference array of unexpected shape";
        return mismatch;
    }
    const long sources = ref.shape[0], samples = ref.shape[2];
    for (long s = 0; s < sources; ++s) {
        double sum_sq = 0.0, max_diff = 0.0;
        for (long c = 0; c < 2; ++c)
            for (long j = 0; j < samples; ++j) {
                // Row-major index of ref[s][c][j]. ours is asked for full-rate sample stride j, so
                // j = 3 compares sample 183.
                const double r = ref.values[size_t((s * 2 + c) * samples + j)];
                const double v = ours(s, c, stride * j);
                if (!std::isfinite(v)) {
                    ADD_FAILURE() << label << " source " << s << " channel " << c << " sample "
                                  << stride * j << " is " << v;
                    // Once set, max_diff stays infinite: std::max keeps its first argument when
                    // the comparison with a NaN is false, and an infinite difference is infinite
                    // anyway.
                    max_diff = INFINITY;
                }
                sum_sq += r * r;
                max_diff = std::max(max_diff, std::abs(v - r));
            }
        // The RMS is taken over both channels' 2 J reference samples of this source, so the ratio
        // is the worst error relative to the source's typical level.
        mismatch.push_back(max_diff / std::sqrt(sum_sq / double(2 * samples)));
        std::printf("%s source %ld: max |diff| / RMS = %.3g\n", label.c_str(), s, mismatch.back());
    }
    return mismatch;
}

} // namespace reference_data

#endif
