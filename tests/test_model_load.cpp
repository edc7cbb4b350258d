/*
 * Checks binary16 widening, the single-tensor readers, my_fprintf, the model's tensor table and
 * the whole-file loaders of both generations. Model files are built byte by byte with
 * file_builder: a 32-bit magic, then records of ndim, name length, dims, name and little-endian
 * binary16 values. Each file is saved through temp_file and loaded inside
 * temp_files::captured_call, which returns ok plus the captured stdout and stderr. Results are
 * judged by the exact text of those streams, by the values that land in model members, and, for
 * generated files, against read_raw, a separate parse of the same bytes.
 */
#include "model/fp16.hpp"
#include "model/model_load.hpp"
#include "model/model_load_v3.hpp"
#include "model/model_maker.hpp"
#include "model/tensor_table.hpp"
#include "tests/model_file_builder.hpp"
#include "tests/temp_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

using namespace korvelcore;
using temp_files::temp_file;
using temp_files::temp_path;

namespace {

// Returns n floats start, start + 1, ..., so the value at flat index i is start + i; ramp(6, 1.0f)
// gives 1..6. Integers up to 2048 are exact in binary16, so a ramp that is read back still shows
// where each value came from.
std::vector<float> ramp(int n, float start = 0.0f) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = start + float(i);
    return v;
}

// A file whose payload sits at offset 0, for calling one reader directly.
FILE *payload_file(const std::vector<float> &values) {
    // The file holds only the binary16 payload, with no magic or record header, which is what a
    // reader expects at the current position. tmpfile removes the file on close, and the caller
    // must fclose the handle.
    FILE *f = std::tmpfile();
    file_builder b;
    b.halves(values);
    std::fwrite(b.bytes.data(), 1, b.bytes.size(), f);
    // Rewinds so the reader starts at the first value; each reader call moves the position on by
    // two bytes per value it reads.
    std::rewind(f);
    return f;
}

using load_result = temp_files::call_output;

// Runs load_korvel_model on the given model with stdout and stderr captured; the result holds ok
// from the loader's return and both streams as out and err.
load_result load(const std::string &path, korvel_model &model) {
    return temp_files::captured_call([&] { return load_korvel_model(path, &model); });
}

// The first stderr line of every load_korvel_model call, written even before the file is opened,
// so each expected err string starts with it.
const std::string opening_err = "load_korvel_model: loading model\n";
// Builds the stdout a loader prints up to the start of the weights, with the magic line in the
// middle; a load refused at the magic stops before that third line.
const std::string lines_until_weights(const char *magic_line) {
    return std::string("Loading model_file... \nChecking the magic of model_file\n") + magic_line +
           "\nLoading korvel model... \nLoading weights from model_file\n";
}

// Reduces all elements to a rank-0 tensor and reads its one scalar; used to show that a target
// still holds its fill value.
template <int N> float sum_of(const Tensor<float, N> &t) {
    const Tensor<float, 0> s = t.sum();
    return s();
}

// Copies the float's bytes into an integer so comparisons are exact on the bit pattern: EXPECT_EQ
// on floats would fail for NaN against NaN and pass for -0 against +0.
uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

} // namespace

// ---------------------------------------------------------------- binary16 widening

TEST(Fp16, KnownValues) {
    // Pairs of a binary16 pattern and the exact float32 bits it must widen to: normals, negative
    // zero, subnormals, both infinities, NaNs with and without payload, and the largest finite
    // value.
    struct {
        uint16_t half;
        uint32_t bits;
    } cases[] = {
        {0x3C00, float_bits(1.0f)},
        {0xC000, float_bits(-2.0f)},
        {0x0001, float_bits(5.9604645e-08f)}, // 2^-24
        {0x03FF, float_bits(1023.0f * 5.9604645e-08f)},
        {0x8000, 0x80000000u}, // -0 stays -0
        {0x7C00, 0x7F800000u},
        {0xFC00, 0xFF800000u},
        {0x7E00, 0x7FC00000u}, // quiet NaN keeps its payload bits
        {0x7BFF, float_bits(65504.0f)},
        {0x7C01, 0x7F802000u}, // signalling NaN payload shifted by 13
        {0xFE00, 0xFFC00000u},
    };
    // std::hex prints the failing half pattern in hex.
    for (const auto &c : cases)
        EXPECT_EQ(float_bits(half_to_float(c.half)), c.bits) << std::hex << c.half;
}

TEST(Fp16, EveryFiniteValueMatchesItsDefinition) {
    // Walks all 65536 patterns and skips exponent 31, which holds infinities and NaNs.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const uint32_t e = (h >> 10) & 31, m = h & 1023;
        if (e == 31)
            continue;
        // Subnormals are m × 2^-24 and normals (1024 + m) × 2^(e − 25); for 0x3C00, e = 15 and m =
        // 0 give 1024 × 2^-10 = 1.0.
        const double mag = e == 0 ? std::ldexp(double(m), -24) : std::ldexp(1024.0 + m, int(e) - 25);
        // Every binary16 value is exact in float, so converting the double does not round.
        const float expected = float((h & 0x8000) ? -mag : mag);
        // ASSERT stops at the first mismatch, so one bad pattern reports once instead of for every
        // pattern after it.
        ASSERT_EQ(float_bits(half_to_float(uint16_t(h))), float_bits(expected)) << h;
    }
}

#if defined(__SSE__)
// Half subnormals widen to normal floats, so the result must not depend on the MXCSR bits that
// flush or zero float subnormals.
TEST(Fp16, SubnormalsSurviveFlushToZero) {
    // Saves MXCSR and restores it before any expectation runs, so the rest of the run keeps the
    // caller's mode.
    const unsigned int saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8040); // flush-to-zero and denormals-are-zero, as the program runs
    const uint32_t tiny = float_bits(half_to_float(0x0001));
    // 0x83FF has the sign bit set and the largest subnormal mantissa: 1023 × 2^-24, negated.
    const uint32_t largest_sub = float_bits(half_to_float(0x83FF));
    _mm_setcsr(saved);
    EXPECT_EQ(tiny, float_bits(5.9604645e-08f));
    EXPECT_EQ(largest_sub, float_bits(-1023.0f * 5.9604645e-08f));
}
#endif

// ---------------------------------------------------------------- readers

TEST(Readers, Tensor3dFromFourDimRecordKeepsIndexOrder) {
    // A 3-D target of extents (48, 4, 8), filled from a record whose fourth extent is 1.
    Tensor<float, 3> t(48, 4, 8);
    FILE *f = payload_file(ramp(1536));
    int dims[4] = {48, 4, 8, 1};
    // The reader returns the bytes it read: 1536 values × 2 bytes = 3072.
    EXPECT_EQ(load_single_tensor3d(f, "x", t, dims, 1536), 3072u);
    std::fclose(f);
    // Records are row-major, with the last index fastest: t(i, j, k) takes flat value (i·4 + j)·8
    // + k, so (0,0,1) is 1, (0,1,0) is 8 and (1,0,0) is 32.
    EXPECT_EQ(t(0, 0, 1), 1.0f);
    EXPECT_EQ(t(0, 1, 0), 8.0f);
    EXPECT_EQ(t(1, 0, 0), 32.0f);
    for (int i = 0; i < 48; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 8; ++k)
                ASSERT_EQ(t(i, j, k), float((i * 4 + j) * 8 + k));
}

TEST(Readers, MatrixIsFilledRowByRow) {
    MatrixXf m(3, 2);
    FILE *f = payload_file(ramp(6, 1.0f));
    int dims[4] = {3, 2, 1, 1};
    // Six values, 12 bytes; with the ramp starting at 1, row 0 gets 1 and 2, row 1 gets 3 and 4,
    // row 2 gets 5 and 6.
    EXPECT_EQ(load_single_matrix(f, "m", m, dims, 6), 12u);
    std::fclose(f);
    EXPECT_EQ(m(0, 0), 1.0f);
    EXPECT_EQ(m(0, 1), 2.0f);
    EXPECT_EQ(m(1, 0), 3.0f);
    EXPECT_EQ(m(2, 1), 6.0f);
}

TEST(Readers, Tensor4dVectorAndSingleColumnMatrix) {
    Tensor<float, 4> t(2, 3, 4, 5);
    FILE *f = payload_file(ramp(120));
    int dims4[4] = {2, 3, 4, 5};
    // 2·3·4·5 = 120 values, 240 bytes, and t(i, j, k, l) gets ((i·3 + j)·4 + k)·5 + l.
    EXPECT_EQ(load_single_tensor4d(f, "t", t, dims4, 120), 240u);
    std::fclose(f);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k)
                for (int l = 0; l < 5; ++l)
                    ASSERT_EQ(t(i, j, k, l), float(((i * 3 + j) * 4 + k) * 5 + l));

    // A one-dim record (n) fits a vector, a 1-D tensor and an (n, 1) matrix alike.
    VectorXf v(7);
    Tensor<float, 1> t1(7);
    MatrixXf col(7, 1);
    // Trailing extents of 1 fill the four dim slots that each reader takes.
    int dims1[4] = {7, 1, 1, 1};
    f = payload_file(ramp(7));
    EXPECT_EQ(load_single_vector(f, "v", v, dims1, 7), 14u);
    // The previous read moved the file 14 bytes on, so rewind before the next reader reads the
    // same seven values.
    std::rewind(f);
    EXPECT_EQ(load_single_tensor1d(f, "t", t1, dims1, 7), 14u);
    std::rewind(f);
    EXPECT_EQ(load_single_matrix(f, "c", col, dims1, 7), 14u);
    std::fclose(f);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(v(i), float(i));
        EXPECT_EQ(t1(i), float(i));
        EXPECT_EQ(col(i, 0), float(i));
    }
}

// Each case hands a reader a record whose extents do not fit the target and expects a return of 0,
// two stderr lines, an unmoved file position and all targets still at 7.
TEST(Readers, MisfitsAreReportedAndNothingIsRead) {
    struct misfit {
        const char *what;
        std::vector<int> dims; // as the record carries them (up to four kept)
        int count;
        int reader; // 0 tensor1d, 1 tensor3d, 2 tensor4d, 3 vector, 4 matrix
        std::string expected;
    };
    // The shape shown for the file is padded or cut to the target's rank: {1536} against a 3-D
    // target shows [1536, 1, 1], and {1, 1, 1, 1} shows [1, 1, 1]. An equal value count, as in [8,
    // 48, 4] against [48, 4, 8], is still refused, so extents are compared one by one.
    const misfit cases[] = {
        {"one value too many", {49}, 49, 0,
         "load_single_tensor1d: tensor 'r' has wrong size in model file\n"
         "load_single_tensor1d: model file shape: [49], korvel.core shape: [48]\n"},
        {"one value too few", {47}, 47, 3,
         "load_single_vector: vector 'r' has wrong size in model file\n"
         "load_single_vector: model file shape: [47], korvel.core shape: [48]\n"},
        {"a single value (ndim 0)", {1, 1, 1, 1}, 1, 1,
         "load_single_tensor3d: tensor 'r' has wrong size in model file\n"
         "load_single_tensor3d: model file shape: [1, 1, 1], korvel.core shape: [48, 4, 8]\n"},
        {"same count, other leading dims", {8, 48, 4}, 1536, 1,
         "load_single_tensor3d: tensor 'r' has wrong size in model file\n"
         "load_single_tensor3d: model file shape: [8, 48, 4], korvel.core shape: [48, 4, 8]\n"},
        {"same count, flat", {1536}, 1536, 1,
         "load_single_tensor3d: tensor 'r' has wrong size in model file\n"
         "load_single_tensor3d: model file shape: [1536, 1, 1], korvel.core shape: [48, 4, 8]\n"},
        {"4-D, last extent differs", {2, 3, 4, 6}, 144, 2,
         "load_single_tensor4d: tensor 'r' has wrong size in model file\n"
         "load_single_tensor4d: model file shape: [2, 3, 4, 6], korvel.core shape: [2, 3, 4, 5]\n"},
        {"matrix transposed", {2, 3}, 6, 4,
         "load_single_matrix: tensor 'r' has wrong size in model file\n"
         "load_single_matrix: model file shape: [2, 3], korvel.core shape: [3, 2]\n"},
    };
    for (const misfit &c : cases) {
        Tensor<float, 1> t1(48);
        Tensor<float, 3> t3(48, 4, 8);
        Tensor<float, 4> t4(2, 3, 4, 5);
        VectorXf v(48);
        MatrixXf m(3, 2);
        // All five targets start at 7, so any write by a refused read would change the total.
        t1.setConstant(7.0f);
        t3.setConstant(7.0f);
        t4.setConstant(7.0f);
        v.setConstant(7.0f);
        m.setConstant(7.0f);
        // Dims past those the case lists are set to 1.
        int dims[4] = {1, 1, 1, 1};
        for (size_t d = 0; d < c.dims.size() && d < 4; ++d)
            dims[d] = c.dims[d];
        // 2000 values, more than any case asks for, so only the extents can cause the refusal.
        FILE *f = payload_file(ramp(2000));
        testing::internal::CaptureStderr();
        // Starts at 1, not 0, so a case that called no reader could not pass the zero check.
        size_t r = 1;
        switch (c.reader) {
        case 0: r = load_single_tensor1d(f, "r", t1, dims, c.count); break;
        case 1: r = load_single_tensor3d(f, "r", t3, dims, c.count); break;
        case 2: r = load_single_tensor4d(f, "r", t4, dims, c.count); break;
        case 3: r = load_single_vector(f, "r", v, dims, c.count); break;
        default: r = load_single_matrix(f, "r", m, dims, c.count); break;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, 0u) << c.what;
        EXPECT_EQ(err, c.expected) << c.what;
        // Position 0 shows that a refused record consumes none of its payload.
        EXPECT_EQ(std::ftell(f), 0L) << c.what;
        std::fclose(f);
        const float sum = sum_of(t1) + sum_of(t3) +
                          sum_of(t4) + v.sum() + m.sum();
        // 7 × (48 + 1536 + 120 + 48 + 6) = 7 × 1758 = 12306, exact in float.
        EXPECT_EQ(sum, 7.0f * (48 + 1536 + 120 + 48 + 6)) << c.what;
    }
}

TEST(Readers, ShortPayloadLeavesTargetUnchanged) {
    Tensor<float, 1> t(48);
    t.setConstant(3.0f);
    FILE *f = payload_file(ramp(40));
    int dims[4] = {48, 1, 1, 1};
    testing::internal::CaptureStderr();
    // The payload holds 40 of the 48 values: the reader returns 0, reports the cut, and leaves all
    // 48 elements at 3, so the sum stays 144.
    EXPECT_EQ(load_single_tensor1d(f, "b", t, dims, 48), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "load_single_tensor1d: tensor 'b' is cut short by the end of the model file\n");
    std::fclose(f);
    EXPECT_EQ(sum_of(t), 3.0f * 48);
}

// my_fprintf writes to the stream it is given and cuts longer text to its first 1023 characters:
// "%s\n" with 2000 'x' expands to 2001 characters, so 1023 'x' are printed and the newline is
// lost.
TEST(MyFprintf, ChoosesStreamAndCutsAt1023) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    my_fprintf(stderr, "%s=%d\n", "e", 1);
    my_fprintf(stdout, "%s=%d\n", "o", 2);
    const std::string long_text(2000, 'x');
    my_fprintf(stdout, "%s\n", long_text.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "e=1\n");
    EXPECT_EQ(out, "o=2\n" + std::string(1023, 'x'));
}

// ---------------------------------------------------------------- model state and tensor table

TEST(ModelState, FreshModelHasFourSourceExtentsAndCounts) {
    // A default-built model has the 4-source extents and no cross-transformer;
    // prepare_korvel_model is what gives it one before the table is read.
    korvel_model m;
    EXPECT_FALSE(m.is_four_source);
    EXPECT_EQ(m.crosstransformer, nullptr);
    EXPECT_EQ(m.decoder_conv_tr_weight[3].dimensions(), (Eigen::array<Eigen::Index, 4>{48, 16, 8, 1}));
    EXPECT_EQ(m.tdecoder_conv_tr_weight[3].dimensions(), (Eigen::array<Eigen::Index, 3>{48, 8, 8}));
    // Decoder 0 works at level 3, decoder 3 at level 0.
    EXPECT_EQ(m.dconv_conv1_weight[0][1][3][0].dimensions(), (Eigen::array<Eigen::Index, 3>{48, 384, 3}));
    // dconv indices, as the name cases below also show: 0 for decoder and encoder names, 1 for
    // tdecoder and tencoder, then 0 encoder or 1 decoder, then level, then layer; [1][1][0][1] is
    // tdecoder.3, layer 1.
    EXPECT_EQ(m.dconv_conv1_weight[1][1][0][1].dimensions(), (Eigen::array<Eigen::Index, 3>{6, 48, 3}));

    // The table's entries outside the cross-transformer are exactly the model's own tensors.
    prepare_korvel_model(m, true);
    // Counts only names that start with neither "crosstransformer." nor "channel_": rfind(prefix,
    // 0) returns 0 only on a prefix match.
    long long tensors = 0, floats = 0;
    for (const tensor_entry &e : korvel_tensor_table(m))
        if (e.name.rfind("crosstransformer.", 0) != 0 && e.name.rfind("channel_", 0) != 0) {
            ++tensors;
            floats += target_size(e.target);
        }
    // 353 tensors and 9645768 floats belong to the parts outside the cross-transformer.
    EXPECT_EQ(tensors, 353);
    EXPECT_EQ(floats, 9645768);
}

TEST(TensorTable, DistinctNamesAndTargetsWithThePayloadOfACompleteFile) {
    for (int sources : {4, 6}) {
        korvel_model m;
        // true prepares the model for 4 sources, false for 6.
        prepare_korvel_model(m, sources == 4);
        const auto table = korvel_tensor_table(m);
        std::set<std::string> names;
        std::set<const void *> targets;
        long long floats = 0;
        for (const tensor_entry &e : table) {
            names.insert(e.name);
            // Each target is a pointer held in a variant; visiting turns any alternative into a
            // void pointer, so pointers to different element types share one set.
            targets.insert(std::visit([](auto *p) { return static_cast<const void *>(p); }, e.target));
            floats += target_size(e.target);
        }
        EXPECT_EQ(table.size(), sources == 4 ? 533u : 525u);
        // Set sizes equal to the table size mean no name repeats and no two entries point at the
        // same member.
        EXPECT_EQ(names.size(), table.size());
        EXPECT_EQ(targets.size(), table.size());
        // Two bytes per binary16 value give the payload of a complete file: 83968912 bytes for 4
        // sources and 54829992 for 6.
        EXPECT_EQ(2 * floats, sources == 4 ? 83968912LL : 54829992LL);
    }
}

// Checks by pointer that a name reaches its member; the array slot is not the layer number in the
// name, e.g. layers.4's gamma_2 goes to self_gamma_2_scale[2] and layers_t.0's attention bias to
// slot 3.
TEST(TensorTable, NamesReachTheDocumentedMembers) {
    korvel_model m;
    prepare_korvel_model(m, true);
    auto &ct = *m.crosstransformer;
    // channel_downsampler_t_bias lives on the 4-source cross-transformer type, so the base
    // reference is cast down to reach it.
    auto &c4 = static_cast<korvel_crosstransformer_4s &>(ct);
    const std::pair<const char *, tensor_target> cases[] = {
        {"crosstransformer.layers_t.3.linear1.weight", &ct.cross_linear1_weight[3]},
        {"crosstransformer.layers.4.gamma_2.scale", &ct.self_gamma_2_scale[2]},
        {"crosstransformer.layers_t.0.self_attn.in_proj_bias", &ct.self_attn_in_proj_bias[3]},
        {"crosstransformer.layers.1.norm3.bias", &ct.cross_norm3_bias[0]},
        {"decoder.0.dconv.layers.1.3.weight", &m.dconv_conv2_weight[0][1][3][1]},
        {"tdecoder.3.dconv.layers.0.6.scale", &m.dconv_scale[1][1][0][0]},
        {"tencoder.2.dconv.layers.1.0.bias", &m.dconv_conv1_bias[1][0][2][1]},
        {"channel_downsampler_t.bias", &c4.channel_downsampler_t_bias},
        {"tdecoder.1.conv_tr.weight", &m.tdecoder_conv_tr_weight[1]},
    };
    const auto table = korvel_tensor_table(m);
    for (const auto &c : cases) {
        auto it = std::find_if(table.begin(), table.end(),
                               [&](const tensor_entry &e) { return e.name == c.first; });
        ASSERT_NE(it, table.end()) << c.first;
        // Variant equality holds only for the same alternative holding the same pointer.
        EXPECT_TRUE(it->target == c.second) << c.first;
    }
}

// ---------------------------------------------------------------- loader

TEST(Loader, MissingFile) {
    korvel_model m;
    // A path inside the temp directory where no file was created.
    const std::string path = temp_path("does_not_exist");
    const load_result r = load(path, m);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, opening_err + "load_korvel_model: failed to open " + path + "\n");
    // Stdout stops after its first line, and the model keeps a null cross-transformer.
    EXPECT_EQ(r.out, "Loading model_file... \n");
    EXPECT_EQ(m.crosstransformer, nullptr);
}

TEST(Loader, BadMagicLeavesModelUntouched) {
    // Three bytes, too few for a 4-byte magic word.
    const std::vector<unsigned char> short_file = {0x34, 0x6c, 0x76};
    for (int variant = 0; variant < 3; ++variant) {
        temp_file f("bad_magic");
        file_builder b;
        // Variant 0 writes only the v3 magic, which this loader refuses; variant 1 puts an unknown
        // word before a valid record, and the record is never reached.
        if (variant == 0)
            b.u32(korvel_magic_v3);
        else if (variant == 1)
            b.u32(0x12345678).record("encoder.0.conv.bias", {48}, ramp(48));
        else
            b.bytes = short_file;
        b.save(f.path);
        korvel_model m;
        const load_result r = load(f.path, m);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, opening_err + "load_korvel_model: invalid model data (bad magic)\n");
        EXPECT_EQ(r.out, "Loading model_file... \nChecking the magic of model_file\n");
        EXPECT_FALSE(m.is_four_source);
        EXPECT_EQ(m.crosstransformer, nullptr);
        // 16 is the default 4-source extent, so nothing was reshaped.
        EXPECT_EQ(m.decoder_conv_tr_bias[3].size(), 16);
    }
}

TEST(Loader, MagicOnlyFileIsIncomplete) {
    for (uint32_t magic : {korvel_magic_4s, korvel_magic_6s}) {
        temp_file f("magic_only");
        // A file holding only a known magic: no record is read, and the loader then reports
        // encoder.0.conv.weight as missing.
        file_builder().u32(magic).save(f.path);
        korvel_model m;
        const load_result r = load(f.path, m);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, opening_err +
                             "load_korvel_model: tensor encoder.0.conv.weight missing from model file\n");
        // Stdout reaches the weights line because the magic was accepted.
        EXPECT_EQ(r.out, lines_until_weights(magic == korvel_magic_4s ? "Model magic is Korvel 4-source"
                                                                      : "Model magic is Korvel 6-source"));
    }
}

TEST(Loader, WrongSizeShowsThreeLines) {
    temp_file f("wrong_size");
    // The first record loads; the second carries 95 values where 96 are expected.
    file_builder()
        .u32(korvel_magic_4s)
        .record("encoder.0.conv.bias", {48}, ramp(48))
        .record("encoder.0.rewrite.bias", {95}, ramp(95))
        .save(f.path);
    korvel_model m;
    const load_result r = load(f.path, m);
    EXPECT_FALSE(r.ok);
    // The first two lines come from the reader, the third from the loader naming the record.
    EXPECT_EQ(r.err, opening_err +
                         "load_single_tensor1d: tensor 'encoder.0.rewrite.bias' has wrong size in model file\n"
                         "load_single_tensor1d: model file shape: [95], korvel.core shape: [96]\n"
                         "load_korvel_model: failed to load encoder.0.rewrite.bias\n");
    // What came before the failure stays loaded.
    EXPECT_EQ(m.encoder_conv_bias[0](47), 47.0f);
    // The source count and the 4-source cross-transformer come from the magic and stay set after
    // the failure.
    EXPECT_TRUE(m.is_four_source);
    EXPECT_NE(dynamic_cast<korvel_crosstransformer_4s *>(m.crosstransformer.get()), nullptr);
}

TEST(Loader, UnexpectedNamesFail) {
    struct {
        uint32_t magic;
        std::string name;
        std::vector<int> dims;
    } cases[] = {
        {korvel_magic_4s, "encoder.0.conv.biass", {48}},
        {korvel_magic_4s, "Encoder.0.conv.bias", {48}},
        {korvel_magic_4s, "crosstransformer.layers.1.self_attn.in_proj_weight", {1536, 512}},
        {korvel_magic_4s, "crosstransformer.layers.0.norm3.weight", {512}},
        {korvel_magic_4s, "encoder.4.conv.bias", {48}},
        {korvel_magic_6s, "channel_upsampler.weight", {512, 384, 1}},
    };
    for (const auto &c : cases) {
        temp_file f("unexpected");
        // The product of the dims, so the payload is exactly the size the header declares and only
        // the name can make the load fail.
        long long n = 1;
        for (int d : c.dims)
            n *= d;
        file_builder()
            .u32(c.magic)
            .record("tencoder.0.conv.bias", {48}, ramp(48, 1.0f))
            .record(c.name, c.dims, std::vector<float>(size_t(n), 0.5f))
            .save(f.path);
        korvel_model m;
        const load_result r = load(f.path, m);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.err, opening_err + "load_korvel_model: failed to load " + c.name + "\n");
        EXPECT_EQ(m.tencoder_conv_bias[0](0), 1.0f);
    }
}

// The 6-source magic reshapes the last decoders: decoder.3's conv_tr bias to 24 and weight to (48,
// 24, 8, 1), and tdecoder.3's to 12 and (48, 12, 8). A weight in the 4-source shape is then
// refused, while the bias before it loaded, so its element 23 reads 23.
TEST(Loader, SixSourceReallocatesLastDecoders) {
    temp_file f("six");
    file_builder()
        .u32(korvel_magic_6s)
        .record("decoder.3.conv_tr.bias", {24}, ramp(24))
        .record("decoder.3.conv_tr.weight", {48, 16, 8, 1}, ramp(6144))
        .save(f.path);
    korvel_model m;
    const load_result r = load(f.path, m);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, opening_err +
                         "load_single_tensor4d: tensor 'decoder.3.conv_tr.weight' has wrong size in model file\n"
                         "load_single_tensor4d: model file shape: [48, 16, 8, 1], korvel.core shape: [48, 24, 8, 1]\n"
                         "load_korvel_model: failed to load decoder.3.conv_tr.weight\n");
    EXPECT_FALSE(m.is_four_source);
    EXPECT_EQ(m.decoder_conv_tr_weight[3].dimensions(), (Eigen::array<Eigen::Index, 4>{48, 24, 8, 1}));
    EXPECT_EQ(m.decoder_conv_tr_bias[3].size(), 24);
    EXPECT_EQ(m.tdecoder_conv_tr_weight[3].dimensions(), (Eigen::array<Eigen::Index, 3>{48, 12, 8}));
    EXPECT_EQ(m.tdecoder_conv_tr_bias[3].size(), 12);
    EXPECT_EQ(m.decoder_conv_tr_bias[3](23), 23.0f);
    ASSERT_NE(dynamic_cast<korvel_crosstransformer_6s *>(m.crosstransformer.get()), nullptr);
    // The 6-source cross-transformer has its own extents: 1152 rows for the attention input
    // projection and 1536 for linear1 here.
    EXPECT_EQ(m.crosstransformer->self_attn_in_proj_weight[0].rows(), 1152);
    EXPECT_EQ(m.crosstransformer->self_linear1_weight[5].rows(), 1536);
}

// Damaged files end the load with one clear line, no exception and no allocation beyond the file.
TEST(Loader, DamagedRecordsFailCleanly) {
    // A 19-byte name; its record is written whole before each damaged tail.
    const std::string good = "encoder.0.conv.bias";
    struct damage {
        const char *what;
        file_builder file; // after the magic and one good record (at byte 4 + 8 + 4 + 19 + 96 = 131)
        std::string expected;
    };
    // The prefix for failures found while reading a record header, naming the byte offset where
    // that record starts.
    const std::string at = "load_korvel_model: failed to load the record at byte 131";
    std::vector<damage> cases;
    // Tails follow the header order of ndim, name length, dims, name; a negative length is
    // reported with its value.
    cases.push_back({"negative name length", file_builder().i32(1).i32(-5).i32(48),
                     at + ": name length -5\n"});
    // A name length of 0x7fffffff against three remaining bytes gives the same end-of-file line as
    // a short name.
    cases.push_back({"huge name length", file_builder().i32(1).i32(0x7fffffff).i32(48).text("abc"),
                     at + ": the model file ends inside it\n"});
    cases.push_back({"name past the end", file_builder().i32(1).i32(30).i32(48).text("encoder.0"),
                     at + ": the model file ends inside it\n"});
    // ndim 4, but only two dim words follow the name length.
    cases.push_back({"dims past the end", file_builder().i32(4).i32(19).i32(48).i32(4),
                     at + ": the model file ends inside it\n"});
    cases.push_back({"header cut short", file_builder().i32(1).text("ab"),
                     at + ": the model file ends inside it\n"});
    // A complete header whose payload is one value short; the reader reports the cut and the
    // loader adds its own line.
    cases.push_back({"payload cut short", file_builder().header("encoder.0.rewrite.bias", {96}).halves(ramp(95)),
                     "load_single_tensor1d: tensor 'encoder.0.rewrite.bias' is cut short by the end of the model file\n"
                     "load_korvel_model: failed to load encoder.0.rewrite.bias\n"});
    for (const damage &c : cases) {
        temp_file f("damaged");
        file_builder b;
        b.u32(korvel_magic_4s).record(good, {48}, ramp(48));
        b.bytes.insert(b.bytes.end(), c.file.bytes.begin(), c.file.bytes.end());
        b.save(f.path);
        korvel_model m;
        // Value-initialized, so the checks after EXPECT_NO_THROW read defined fields even if the
        // call throws.
        load_result r{};
        EXPECT_NO_THROW(r = load(f.path, m)) << c.what;
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.err, opening_err + c.expected) << c.what;
        // No summary line appears on any failure.
        EXPECT_EQ(r.out.find("Loaded model"), std::string::npos) << c.what;
    }
}

// A name comes from the file and may hold anything, up to a kilobyte of payload when its length
// is damaged: it must not drive the terminal or flood it.
TEST(Loader, NamesFromTheFileAreShownEscapedAndCut) {
    // The three bytes are the UTF-8 form of the horizontal ellipsis that ends a cut name.
    const std::string a79(79, 'a'), a80(80, 'a'), ellipsis = "\xe2\x80\xa6";
    // One well-formed record of 48 values under the given name; none of these names is in the
    // table, so each load fails and prints the name.
    auto named = [](const std::string &name) { return file_builder().record(name, {48}, ramp(48)); };
    // These are the first 80 bytes of the 1024-byte name: the 5 text bytes, then 75 payload bytes,
    // which are 37 pairs of 00 3c and one more 00; 0x3c is printable and shows as '<'.
    std::string payload_shown = "\\x1b[2J\\x0d"; // then the bytes of 1.0 (00 3c) up to 80
    for (int k = 0; k < 37; ++k)
        payload_shown += "\\x00<";
    payload_shown += "\\x00" + ellipsis;
    struct {
        const char *what;
        file_builder record; // after the magic
        std::string shown;
    } cases[] = {
        {"plain", named("encoder.9.conv.bias"), "encoder.9.conv.bias"},
        {"escape sequences and bell", named("\x1b[2J\x1b]0;title\x07x"), "\\x1b[2J\\x1b]0;title\\x07x"},
        {"line ends and tab", named("a\rb\nc\td"), "a\\x0db\\x0ac\\x09d"},
        {"delete", named("x\x7fy"), "x\\x7fy"},
        {"zero byte", named(std::string("encoder.0.conv.bias\0x", 21)), "encoder.0.conv.bias\\x00x"},
        {"UTF-8", named("gr\xc3\xb6\xc3\x9f" "e"), "gr\\xc3\\xb6\\xc3\\x9fe"},
        {"C1 control in UTF-8, lone high bytes", named("\xc2\x9b" "2J\x80\xff"),
         "\\xc2\\x9b2J\\x80\\xff"},
        {"exactly 80 bytes", named(a80), a80},
        {"81 bytes", named(a80 + "b"), a80 + ellipsis},
        {"cut after an escaped byte", named(a79 + "\x1b[0m"), a79 + "\\x1b" + ellipsis},
        {"damaged length: a kilobyte of payload",
         file_builder().i32(1).i32(1024).i32(512).text("\x1b[2J\r").halves(std::vector<float>(512, 1.0f)),
         payload_shown},
    };
    // Shown names keep printable ASCII bytes and write control bytes, 0x7f and every byte from
    // 0x80 up as lowercase \xNN, so UTF-8 is escaped byte by byte. The cut falls after 80 bytes of
    // the name: 80 show whole, 81 get the ellipsis, and 79 'a' then ESC show the ESC escaped as
    // the 80th byte.
    for (const auto &c : cases) {
        temp_file f("names");
        file_builder b;
        b.u32(korvel_magic_4s);
        b.bytes.insert(b.bytes.end(), c.record.bytes.begin(), c.record.bytes.end());
        b.save(f.path);
        korvel_model m;
        const load_result r = load(f.path, m);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.err, opening_err + "load_korvel_model: failed to load " + c.shown + "\n") << c.what;
    }

    // The readers' own lines show a name the same way.
    const std::string name = "\x1b[31m" + a80;
    // The five bytes of the escape sequence plus 75 'a' make the 80 shown before the cut.
    const std::string shown = "\\x1b[31m" + std::string(75, 'a') + ellipsis;
    Tensor<float, 1> t(48);
    int dims[4] = {47, 1, 1, 1};
    FILE *f = payload_file(ramp(47));
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_single_tensor1d(f, name, t, dims, 47), 0u);
    // The first call refused its record without reading, so the file is still at 0 and this call
    // finds only 47 of the 48 values.
    dims[0] = 48;
    EXPECT_EQ(load_single_tensor1d(f, name, t, dims, 48), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "load_single_tensor1d: tensor '" + shown + "' has wrong size in model file\n"
              "load_single_tensor1d: model file shape: [47], korvel.core shape: [48]\n"
              "load_single_tensor1d: tensor '" + shown + "' is cut short by the end of the model file\n");
    std::fclose(f);
}

TEST(Loader, ADimensionWordPastFiveIsPartOfTheName) {
    // ndim 6: five dim words are read; the sixth word's bytes open the name.
    temp_file f("six_dims");
    file_builder b;
    // ndim 6, name length 7 (4 + 3), then five dim words 1, 1, 1, 1, 48, matching the 48 values
    // written after the name.
    b.u32(korvel_magic_4s).i32(6).i32(4 + 3).i32(1).i32(1).i32(1).i32(1).i32(48);
    // "abcd" sits where a sixth dim word would be and becomes the name's first four bytes.
    b.text("abcd").text("xyz").halves(ramp(48));
    b.save(f.path);
    korvel_model m;
    const load_result r = load(f.path, m);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, opening_err + "load_korvel_model: failed to load abcdxyz\n");
}

// ---------------------------------------------------------------- complete generated files

namespace {

// The test's own reading of a model file: name -> (dims, values), in file order.
struct raw_record {
    std::string name;
    std::vector<int> dims;
    std::vector<float> values;
};

// Parses the file without the loader: it skips the 4-byte magic, then for each record reads
// little-endian ndim and name length, the dims, the name and a product-of-dims count of binary16
// values. Offsets are not checked against the file size, so only complete generated files are
// passed in.
std::vector<raw_record> read_raw(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto i32 = [&](size_t p) {
        return int32_t(uint32_t(d[p]) | uint32_t(d[p + 1]) << 8 | uint32_t(d[p + 2]) << 16 |
                       uint32_t(d[p + 3]) << 24);
    };
    std::vector<raw_record> recs;
    size_t p = 4;
    while (p < d.size()) {
        raw_record r;
        const int nd = i32(p), nl = i32(p + 4);
        p += 8;
        // With ndim 0 the product stays 1, so one value is read.
        size_t n = 1;
        for (int k = 0; k < nd; ++k, p += 4) {
            r.dims.push_back(i32(p));
            n *= size_t(r.dims.back());
        }
        r.name.assign(reinterpret_cast<const char *>(&d[p]), size_t(nl));
        p += size_t(nl);
        for (size_t k = 0; k < n; ++k, p += 2)
            r.values.push_back(half_to_float(uint16_t(d[p] | d[p + 1] << 8)));
        recs.push_back(std::move(r));
    }
    return recs;
}

const raw_record &find(const std::vector<raw_record> &recs, const std::string &name) {
    for (const raw_record &r : recs)
        if (r.name == name)
            return r;
    // Throws when no record has the name; on repeated names the first match wins.
    throw std::runtime_error("no record " + name);
}

// Compares stdout up to " in " and requires it to end with " s\n"; the time between varies per run
// and is left out. Stderr must hold only the opening line.
void expect_summary(const load_result &r, const char *magic_line, const std::string &summary) {
    const std::string head = lines_until_weights(magic_line) + summary + " in ";
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_EQ(r.out.substr(r.out.size() - 3), " s\n");
    EXPECT_EQ(r.err, opening_err);
}

} // namespace

TEST(Loader, CompleteFourSourceFile) {
    temp_file f("full4");
    // Builds a complete 4-source file; read_raw of the same path gives the expected values below.
    ASSERT_TRUE(make_korvel_model_file(f.path, 4, 42));
    korvel_model m;
    const load_result r = load(f.path, m);
    ASSERT_TRUE(r.ok) << r.err;
    // 80.08 is 83968912 payload bytes divided by 1048576, which is 80.079.
    expect_summary(r, "Model magic is Korvel 4-source", "Loaded model (533 tensors,  80.08 MB)");
    EXPECT_TRUE(m.is_four_source);

    // Values land where the row-major records put them.
    const auto recs = read_raw(f.path);
    const raw_record &dtr = find(recs, "decoder.0.conv_tr.weight"); // (384, 192, 8, 1)
    EXPECT_EQ(m.decoder_conv_tr_weight[0](0, 0, 1, 0), dtr.values[1]);
    // Flat index (3·192 + 5)·8 + 7 = 4655.
    EXPECT_EQ(m.decoder_conv_tr_weight[0](3, 5, 7, 0), dtr.values[(3 * 192 + 5) * 8 + 7]);
    EXPECT_EQ(m.decoder_conv_tr_weight[0](383, 191, 7, 0), dtr.values.back());
    const raw_record &emb = find(recs, "freq_emb.embedding.weight"); // (512, 48)
    // Flat index 2·48 + 1 = 97.
    EXPECT_EQ(m.freq_emb_embedding_weight(2, 1), emb.values[2 * 48 + 1]);
    EXPECT_EQ(m.freq_emb_embedding_weight(511, 47), emb.values.back());
    const raw_record &lin = find(recs, "crosstransformer.layers_t.3.linear1.weight"); // (2048, 512)
    // Flat index 10·512 + 20 = 5140.
    EXPECT_EQ(m.crosstransformer->cross_linear1_weight[3](10, 20), lin.values[10 * 512 + 20]);
    const raw_record &dc = find(recs, "decoder.0.dconv.layers.1.3.weight"); // (768, 48, 1)
    // Flat index 700·48 + 40 = 33640.
    EXPECT_EQ(m.dconv_conv2_weight[0][1][3][1](700, 40, 0), dc.values[700 * 48 + 40]);
    const raw_record &up = find(recs, "channel_upsampler_t.weight"); // (512, 384, 1)
    auto &c4 = static_cast<korvel_crosstransformer_4s &>(*m.crosstransformer);
    // Flat index 511·384 + 1 = 196225.
    EXPECT_EQ(c4.channel_upsampler_t_weight(511, 1, 0), up.values[511 * 384 + 1]);
}

TEST(Loader, CompleteSixSourceFileInAnyOrder) {
    korvel_model shapes;
    prepare_korvel_model(shapes, false);
    auto table = korvel_tensor_table(shapes);
    // Records are written in reverse table order, so the loader must match them by name, not by
    // position.
    std::reverse(table.begin(), table.end());
    temp_file f("full6");
    ASSERT_TRUE(write_random_model_file(f.path, korvel_magic_6s, table, 7));
    korvel_model m;
    const load_result r = load(f.path, m);
    ASSERT_TRUE(r.ok) << r.err;
    // 52.29 is 54829992 payload bytes divided by 1048576.
    expect_summary(r, "Model magic is Korvel 6-source", "Loaded model (525 tensors,  52.29 MB)");
    EXPECT_FALSE(m.is_four_source);
    const auto recs = read_raw(f.path);
    const raw_record &tdtr = find(recs, "tdecoder.3.conv_tr.weight"); // (48, 12, 8)
    EXPECT_EQ(m.tdecoder_conv_tr_weight[3](47, 11, 7), tdtr.values.back());
    // Flat index (1·12 + 2)·8 + 3 = 115.
    EXPECT_EQ(m.tdecoder_conv_tr_weight[3](1, 2, 3), tdtr.values[(1 * 12 + 2) * 8 + 3]);
    const raw_record &g = find(recs, "crosstransformer.layers.4.gamma_2.scale");
    EXPECT_EQ(m.crosstransformer->self_gamma_2_scale[2](383), g.values[383]);
}

// One entry is dropped and the first is repeated, so the record count alone looks complete; the
// error still names the dropped tensor, which shows completeness is judged per table entry.
TEST(Loader, MissingTensorIsNamedEvenWhenAnotherRepeats) {
    korvel_model shapes;
    prepare_korvel_model(shapes, false);
    auto table = korvel_tensor_table(shapes);
    const auto gone = std::find_if(table.begin(), table.end(), [](const tensor_entry &e) {
        return e.name == "decoder.2.dconv.layers.0.4.bias";
    });
    ASSERT_NE(gone, table.end());
    table.erase(gone);
    table.push_back(table.front()); // same record count as a complete file
    temp_file f("missing");
    ASSERT_TRUE(write_random_model_file(f.path, korvel_magic_6s, table, 3));
    korvel_model m;
    const load_result r = load(f.path, m);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, opening_err +
                         "load_korvel_model: tensor decoder.2.dconv.layers.0.4.bias missing from model file\n");
    EXPECT_EQ(r.out.find("Loaded model"), std::string::npos);
}

// ---------------------------------------------------------------- non-finite weights

namespace {

// Chooses the loader by magic: the v3 magic goes to load_korvel_v3_model with a fresh v3 model,
// and any other to load_korvel_model.
load_result load_with(uint32_t magic, const std::string &path) {
    if (magic == korvel_magic_v3) {
        auto m = std::make_unique<korvelcore_v3::korvel_v3_model>();
        return temp_files::captured_call(
            [&] { return korvelcore_v3::load_korvel_v3_model(path, m.get()); });
    }
    korvel_model m;
    return load(path, m);
}

// Stores the 16-bit pattern low byte first, the order the payload uses.
void put_half(std::vector<unsigned char> &bytes, size_t at, uint16_t bits) {
    bytes[at] = (unsigned char)(bits & 0xff);
    bytes[at + 1] = (unsigned char)(bits >> 8);
}

// Overwrites one value in place in a saved file; a failed ASSERT_NE returns from this helper only,
// and the caller carries on.
void patch_half(const std::string &path, long at, uint16_t bits) {
    FILE *f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, at, SEEK_SET);
    std::fputc(bits & 0xff, f);
    std::fputc(bits >> 8, f);
    std::fclose(f);
}

// A loader's name as it prints it, the magic it accepts, and the tensor table whose names and
// shapes build files for it.
struct loader_under_test {
    const char *name;
    uint32_t magic;
    std::vector<tensor_entry> table;
};

// Both generations' loaders, with the tensor tables of models at their load shapes.
struct both_loaders {
    // The tables hold pointers into these models, so both live here as members beside loaders; a
    // copy of this object would still have tables pointing into the original.
    korvel_model shapes;
    std::unique_ptr<korvelcore_v3::korvel_v3_model> shapes_v3 =
        std::make_unique<korvelcore_v3::korvel_v3_model>();
    std::vector<loader_under_test> loaders;
    both_loaders() {
        // The current-generation model is prepared for 4 sources to match korvel_magic_4s; the v3
        // table is taken from the model as constructed.
        prepare_korvel_model(shapes, true);
        loaders = {{"load_korvel_model", korvel_magic_4s, korvel_tensor_table(shapes)},
                   {"load_korvel_v3_model", korvel_magic_v3, korvel_v3_tensor_table(*shapes_v3)}};
    }
};

} // namespace

// One infinity or NaN weight turns every stem into NaN; the loader refuses the file instead.
TEST(Loader, NonFiniteValuesAreRefusedNamingTheTensor) {
    const struct {
        const char *what;
        uint16_t bits;
        size_t record;   // 0, 1, 2: the first, a middle, the last tensor of the file
        double position; // 0 first value, 0.5 a middle one, 1 the last
    } cases[] = {
        {"+Inf in the first value of the first tensor", 0x7c00, 0, 0.0},
        {"-Inf in a middle value of a middle tensor", 0xfc00, 1, 0.5},
        {"NaN in the last value of the last tensor", 0x7e00, 2, 1.0},
        {"NaN with a payload, last value of the first tensor", 0x7c01, 0, 1.0},
        {"negative NaN, first value of a middle tensor", 0xfe00, 1, 0.0},
        {"-Inf in a middle value of the last tensor", 0xfc00, 2, 0.5},
    };
    const both_loaders both;
    for (const loader_under_test &l : both.loaders) {
        // Three records are written per file: the first, middle and last table entries, each
        // filled with 0.25, which is exact and finite in binary16.
        const tensor_entry *records[3] = {&l.table.front(), &l.table[l.table.size() / 2],
                                          &l.table.back()};
        for (const auto &c : cases) {
            file_builder b;
            b.u32(l.magic);
            size_t at = 0;
            for (size_t r = 0; r < 3; ++r) {
                const long long n = target_size(records[r]->target);
                b.header(records[r]->name, record_dims(*records[r]));
                if (r == c.record)
                    at = b.bytes.size() + 2 * size_t(c.position * double(n - 1));
                b.halves(std::vector<float>(size_t(n), 0.25f));
            }
            // Overwrites the chosen value with the case's infinity or NaN pattern.
            put_half(b.bytes, at, c.bits);
            temp_file f("non_finite");
            b.save(f.path);
            const load_result r = load_with(l.magic, f.path);
            EXPECT_FALSE(r.ok) << l.name << ", " << c.what;
            // The file holds only three tensors, yet the error is the non-finite one rather than a
            // missing tensor, so values are checked as each record loads.
            EXPECT_EQ(r.err, std::string(l.name) + ": loading model\n" + l.name + ": tensor " +
                                 records[c.record]->name +
                                 " holds a NaN or infinite value in model file\n")
                << l.name << ", " << c.what;
            EXPECT_EQ(r.out.find("Loaded model"), std::string::npos) << c.what;
        }
    }
}

// The largest finite binary16 values are ordinary weights.
TEST(Loader, LargestFiniteHalfLoads) {
    const both_loaders both;
    for (const loader_under_test &l : both.loaders) {
        // The embedding (512, 48) first, so that its payload starts at a known offset.
        std::vector<tensor_entry> table = l.table;
        const auto emb = std::find_if(table.begin(), table.end(), [](const tensor_entry &e) {
            return e.name == "freq_emb.embedding.weight";
        });
        ASSERT_NE(emb, table.end());
        // rotate moves the embedding to the front and keeps the order of the other entries.
        std::rotate(table.begin(), emb, emb + 1);
        temp_file f("largest");
        ASSERT_TRUE(write_random_model_file(f.path, l.magic, table, 5));
        // Header size: 4 magic bytes, ndim and name length (8), two dims (8), then the name bytes.
        const long first_value = 4 + 8 + 2 * 4 + long(table.front().name.size());
        patch_half(f.path, first_value, 0x7bff);                       // (0, 0)
        // (511, 47) is flat index 511·48 + 47 = 24575, so 49150 bytes in; 0x7bff widens to 65504
        // and 0xfbff to its negative.
        patch_half(f.path, first_value + 2 * (512 * 48 - 1), 0xfbff); // (511, 47)

        // Each generation's model type has its own loader and its own members.
        if (l.magic == korvel_magic_v3) {
            auto m = std::make_unique<korvelcore_v3::korvel_v3_model>();
            const load_result r = temp_files::captured_call(
                [&] { return korvelcore_v3::load_korvel_v3_model(f.path, m.get()); });
            ASSERT_TRUE(r.ok) << r.err;
            EXPECT_EQ(m->freq_emb_embedding_weight(0, 0), 65504.0f);
            EXPECT_EQ(m->freq_emb_embedding_weight(511, 47), -65504.0f);
        } else {
            korvel_model m;
            const load_result r = load(f.path, m);
            ASSERT_TRUE(r.ok) << r.err;
            EXPECT_EQ(m.freq_emb_embedding_weight(0, 0), 65504.0f);
            EXPECT_EQ(m.freq_emb_embedding_weight(511, 47), -65504.0f);
        }
    }
}
