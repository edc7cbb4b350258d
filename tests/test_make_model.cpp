/*
 * Tests the float-to-binary16 conversion and the generated model files. The half-precision tests
 * sweep every bit pattern and every pair of neighbouring finite halves, pinning rounding,
 * overflow, underflow, signed zero and NaN handling. The file tests write models through
 * make_korvel_model_file or the make_model executable into temp files and compare them by a byte
 * hash. They also load one file back to check value ranges per kind, and check that the command
 * line rejects bad arguments with exit code 1 and leaves no file behind.
 */
#include "model/fp16.hpp"
#include "model/model_load.hpp"
#include "model/model_maker.hpp"
#include "tests/temp_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

using namespace korvelcore;
using temp_files::temp_file;

namespace {

// memcpy copies the float's representation into an integer without aliasing one type as the other.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Mixes in each byte by XOR and then multiply, so the hash depends on byte values and order; a
// file that cannot be opened hashes like an empty one.
uint64_t fnv1a(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    uint64_t h = 0xcbf29ce484222325ull;
    for (std::istreambuf_iterator<char> it(in), end; it != end; ++it)
        h = (h ^ (unsigned char)*it) * 0x100000001b3ull;
    return h;
}

int run(const std::string &args) {
    // Output is discarded, so only the exit status matters; KORVEL_BINARY_DIR locates the built
    // tool.
    const std::string cmd = std::string(KORVEL_BINARY_DIR) + "/make_model " + args + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    // A run ended by a signal reports -1, which no test here expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// ---------------------------------------------------------------- float -> binary16

TEST(FloatToHalf, EveryHalfRoundTrips) {
    // Covers all 65536 patterns: both signs, zeros, subnormals, normals and infinities.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        if ((h & 0x7c00) == 0x7c00 && (h & 0x3ff)) // NaN: quiet bit forced, checked below
            continue;
        // Every non-NaN half converts to a float exactly, so converting back must give the very
        // same bits.
        ASSERT_EQ(float_to_half(half_to_float(uint16_t(h))), h) << h;
    }
    // A NaN that already has the quiet bit set keeps its exact bits.
    EXPECT_EQ(float_to_half(half_to_float(0x7e00)), 0x7e00);
    EXPECT_EQ(float_to_half(half_to_float(0x7c01)) & 0x7e00, 0x7e00); // still a NaN, now quiet
}

// Between two neighbouring halves a < b: below the midpoint rounds to a, above to b, and the
// midpoint itself (exact in binary32) to the one with an even mantissa.
TEST(FloatToHalf, RoundsToNearestEven) {
    // h stops below 0x7bff, the largest finite half, so h + 1 is always a finite neighbour; the
    // sweep covers +0 and all positive subnormals and normals.
    for (uint32_t h = 0; h < 0x7bff; ++h) {
        const float a = half_to_float(uint16_t(h)), b = half_to_float(uint16_t(h + 1));
        // The sum is computed in double so it cannot round; the next assert confirms that mid is
        // exact in float, which the tie checks rely on.
        const float mid = float((double(a) + double(b)) / 2);
        ASSERT_EQ(double(mid), (double(a) + double(b)) / 2);
        // Example: the midpoint of halves 1 and 2 goes to 2, and the midpoint of 2 and 3 also goes
        // to 2, since 2 has the even mantissa.
        const uint16_t even = (h & 1) ? uint16_t(h + 1) : uint16_t(h);
        ASSERT_EQ(float_to_half(mid), even) << h;
        // One float step off the midpoint leaves the tie and must round to the nearer half.
        ASSERT_EQ(float_to_half(std::nextafter(mid, 0.0f)), h) << h;
        ASSERT_EQ(float_to_half(std::nextafter(mid, 1e9f)), h + 1) << h;
        // The negated midpoint must give the same magnitude with the sign bit set.
        ASSERT_EQ(float_to_half(-mid), 0x8000 | even) << h;
    }
}

TEST(FloatToHalf, Limits) {
    // 0x7bff is 65504; 65519.99 lies just below the midpoint to the next step and still rounds
    // down.
    EXPECT_EQ(float_to_half(65519.99f), 0x7bff);
    EXPECT_EQ(float_to_half(65520.0f), 0x7c00); // the tie above the largest half goes to infinity
    EXPECT_EQ(float_to_half(1e30f), 0x7c00);
    EXPECT_EQ(float_to_half(-INFINITY), 0xfc00);
    EXPECT_EQ(float_to_half(std::ldexp(1.0f, -25)), 0x0000); // tie between 0 and 2^-24
    EXPECT_EQ(float_to_half(std::nextafter(std::ldexp(1.0f, -25), 1.0f)), 0x0001);
    // The smallest positive binary32 subnormal is far below half of 2^-24 and goes to +0.
    EXPECT_EQ(float_to_half(from_bits(0x00000001)), 0x0000); // binary32 subnormal
    EXPECT_EQ(float_to_half(-0.0f), 0x8000);
    // The result must still be a NaN: all exponent bits and the quiet bit are set.
    EXPECT_EQ(bits(half_to_float(float_to_half(NAN))) & 0x7fc00000u, 0x7fc00000u);
}

// ---------------------------------------------------------------- generated files

TEST(MakeModel, SameSeedSameFileAcrossMachines) {
    // Two files share seed 1234 and one uses 1235; all three use 6 sources.
    temp_file a("a"), b("b"), c("c");
    ASSERT_TRUE(make_korvel_model_file(a.path, 6, 1234));
    ASSERT_TRUE(make_korvel_model_file(b.path, 6, 1234));
    ASSERT_TRUE(make_korvel_model_file(c.path, 6, 1235));
    const uint64_t ha = fnv1a(a.path);
    EXPECT_EQ(ha, fnv1a(b.path));
    EXPECT_NE(ha, fnv1a(c.path));
    // Pinned: the generator uses integer arithmetic and single roundings only, so this holds on
    // every machine and compiler.
    EXPECT_EQ(ha, 0xbf508a8fa9412c51ull) << std::hex << ha;
}

TEST(MakeModel, ValuesHaveTheirKindsScales) {
    temp_file f("scales");
    ASSERT_TRUE(make_korvel_model_file(f.path, 4, 99));
    korvel_model m;
    // The load must succeed before any values are inspected.
    ASSERT_TRUE(temp_files::captured_call([&] { return load_korvel_model(f.path, &m); }).ok);

    double norm_sum = 0, norm_sq = 0, emb_sq = 0;
    long long norm_n = 0, emb_n = 0;
    for (const tensor_entry &e : korvel_tensor_table(m)) {
        // Each entry's target is a variant of tensor pointers; the visitor returns the raw float
        // data of whichever tensor it holds, and target_size gives its element count.
        const float *p = std::visit([](auto *t) -> const float * { return t->data(); }, e.target);
        const long long n = target_size(e.target);
        const double limit = weight_limit(e);
        for (long long i = 0; i < n; ++i) {
            const double v = p[i];
            ASSERT_TRUE(std::isfinite(v)) << e.name;
            switch (e.kind) {
            case value_kind::weight:
            case value_kind::weight_tr:
            case value_kind::lstm:
                // The 1e-3 relative slack allows for rounding of values that sit at the limit.
                ASSERT_LE(std::fabs(v), limit * (1 + 1e-3)) << e.name;
                break;
            case value_kind::bias:
            case value_kind::norm_bias:
                ASSERT_LE(std::fabs(v), 0.05 * (1 + 1e-3)) << e.name;
                break;
            case value_kind::scale:
                ASSERT_GE(std::fabs(v), 0.1 * (1 - 1e-3)) << e.name;
                ASSERT_LE(std::fabs(v), 0.3 * (1 + 1e-3)) << e.name;
                break;
            case value_kind::norm_weight:
                // Norm weights and embeddings are checked by their statistics rather than value by
                // value, so only sums are gathered here.
                norm_sum += v;
                norm_sq += v * v;
                ++norm_n;
                break;
            case value_kind::embedding:
                emb_sq += v * v;
                ++emb_n;
                break;
            }
        }
    }
    const double norm_mean = norm_sum / norm_n;
    EXPECT_NEAR(norm_mean, 1.0, 0.01);
    // The deviation is computed as sqrt(E[v²] − mean²).
    EXPECT_NEAR(std::sqrt(norm_sq / norm_n - norm_mean * norm_mean), 0.1, 0.01);
    EXPECT_NEAR(std::sqrt(emb_sq / emb_n), 0.1, 0.01);
    // Fan-in of a few shapes: conv (out, in, k), transposed conv (in, out, k, 1), linear (out, in).
    EXPECT_DOUBLE_EQ(weight_limit({"", &m.encoder_conv_weight[1], value_kind::weight}), 1 / std::sqrt(48.0 * 8));
    EXPECT_DOUBLE_EQ(weight_limit({"", &m.decoder_conv_tr_weight[0], value_kind::weight_tr}), 1 / std::sqrt(768.0));
    EXPECT_DOUBLE_EQ(weight_limit({"", &m.crosstransformer->self_linear2_weight[0], value_kind::weight}),
                     1 / std::sqrt(2048.0));
}

TEST(MakeModel, CommandLine) {
    temp_file f("cli");
    // The tool and the library call, given the same sources and seed, must write byte-identical
    // files.
    EXPECT_EQ(run("--sources 6 --seed 5 --out " + f.path), 0);
    temp_file g("lib");
    ASSERT_TRUE(make_korvel_model_file(g.path, 6, 5));
    EXPECT_EQ(fnv1a(f.path), fnv1a(g.path));

    temp_file v3("v3");
    EXPECT_EQ(run("--v3 --seed 5 --out " + v3.path), 0);
    temp_file v3lib("v3lib");
    ASSERT_TRUE(make_korvel_v3_model_file(v3lib.path, 5));
    EXPECT_EQ(fnv1a(v3.path), fnv1a(v3lib.path));

    temp_file bad("bad");
    // Each case must exit with 1: no arguments, --v3 combined with --sources in either order, a
    // source count of 5, a negative or non-numeric seed, a missing seed, a missing or valueless
    // --out, and an unknown flag.
    for (const char *args : {"", "--v3 --sources 4 --seed 1 --out X", "--sources 6 --v3 --seed 1 --out X", "--sources 5 --seed 1 --out X", "--sources 4 --seed -1 --out X",
                             "--sources 4 --seed 1x --out X", "--sources 4 --out X",
                             "--sources 4 --seed 1", "--sources 4 --seed 1 --out", "--frob 1"}) {
        std::string a = args;
        // The X placeholder is swapped for the temp path so that a wrongly accepted run would
        // create a file the next check sees; only the X character is replaced, and the space
        // stays.
        const auto x = a.find(" X");
        if (x != std::string::npos)
            a.replace(x + 1, 1, bad.path);
        EXPECT_EQ(run(a), 1) << args;
        EXPECT_FALSE(std::filesystem::exists(bad.path)) << args;
    }
    // Writing into a directory that does not exist fails and must also give exit code 1.
    EXPECT_EQ(run("--sources 4 --seed 1 --out /nonexistent-dir/m.bin"), 1);
}
