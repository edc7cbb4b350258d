#include "app/model_apply.hpp"
#include "tests/program_output.hpp"
#include "tests/scaled_sources.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <vector>

using korvelcore::segment_length;
using Tensor3 = Eigen::Tensor<float, 3>;
using program_output::captured_stdout;

namespace {

// A track whose every value tells its position: row 0 = 1 + j / 2^20, row 1 = -half of that.
Eigen::MatrixXf numbered(Eigen::Index n) {
    // For j below 2^20 every value lies in [1, 2) on a 2^-20 grid, which float holds exactly, so
    // columns stay distinct; the tests use at most 773955 columns.
    Eigen::MatrixXf m(2, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        m(0, j) = 1.0f + float(j) / 1048576.0f;
        m(1, j) = -0.5f * m(0, j);
    }
    return m;
}

// What each forward pass of the segment loop saw, with the stand-in network.
struct fake_network {
    explicit fake_network(int n) : sources(n) {}
    int sources;
    // in and out are the one-segment buffers that split_segments fills and reads for each segment.
    Eigen::MatrixXf in{2, segment_length};
    Tensor3 out{sources, 2, segment_length};
    struct call {
        float progress, share;
        Eigen::MatrixXf in;
    };
    std::vector<call> calls;

    Tensor3 split(const Eigen::MatrixXf &mix) {
        // The callback runs once per segment; it records a copy of in and then fills out with the
        // scaled sources as the network's result.
        return korvelcore::split_segments(mix, sources, in, out, [&](float p, float share) {
            calls.push_back({p, share, in});
            out = scaled_sources(in, sources);
        });
    }
};

// Source s is expected to be (s + 1)·mix − s·offset; the tolerance 1e-5·(1 + |mix|) is relative
// for large values and absolute near zero.
void expect_sources_scale(const Tensor3 &out, const Eigen::MatrixXf &mix, float offset = 0) {
    ASSERT_EQ(out.dimension(1), 2);
    ASSERT_EQ(out.dimension(2), mix.cols());
    for (int s = 0; s < out.dimension(0); ++s)
        for (int c = 0; c < 2; ++c)
            for (Eigen::Index j = 0; j < mix.cols(); ++j)
                ASSERT_NEAR(out(s, c, j), float(s + 1) * mix(c, j) - float(s) * offset,
                            1e-5f * (1 + std::abs(mix(c, j))))
                    << s << " " << c << " " << j;
}

} // namespace

TEST(SymmetricZeroPadding, CentresWithTheOddColumnAfter) {
    // Each case is (input columns, padding total, expected left): 5 columns padded by 1 get 0 left
    // and 1 right, and 3 padded by 7 get 3 left and 4 right, so the odd column goes after.
    const struct {
        int cols, total, left;
    } cases[] = {{5, 0, 0}, {5, 1, 0}, {5, 4, 2}, {3, 7, 3}, {85996, 257984, 128992}};
    for (const auto &c : cases) {
        const Eigen::MatrixXf in = numbered(c.cols);
        // The output is filled with 7 first, so any column the function fails to write shows up as
        // nonzero.
        Eigen::MatrixXf out = Eigen::MatrixXf::Constant(2, c.cols + c.total, 7.0f);
        const auto [left, right] = korvelcore::symmetric_zero_padding(out, in, c.total);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(right, c.total - c.left);
        EXPECT_TRUE(out.leftCols(left).isZero(0));
        EXPECT_EQ(out.middleCols(left, c.cols), in);
        EXPECT_TRUE(out.rightCols(right).isZero(0));
    }
}

// Offsets, lengths, centring, progress and stage lines of the segment loop.
TEST(SplitSegments, CutsAtTheStride) {
    // Pieces start every 257985 columns and take up to 343980; a shorter piece is centred, for
    // example 300000 columns get (343980 − 300000)/2 = 21990 zeros before them, and the
    // 42015-column tail gets floor(301965/2) = 150982.
    const struct {
        Eigen::Index length;
        std::vector<std::pair<Eigen::Index, Eigen::Index>> pieces; // (offset, length)
        std::vector<int> lefts;
    } cases[] = {
        {1, {{0, 1}}, {171989}},
        {257985, {{0, 257985}}, {42997}},
        {300000, {{0, 300000}, {257985, 42015}}, {21990, 150982}},
        {343981, {{0, 343980}, {257985, 85996}}, {0, 128992}},
        {773955, {{0, 343980}, {257985, 343980}, {515970, 257985}}, {0, 0, 42997}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        fake_network net(4);
        const Eigen::MatrixXf mix = numbered(c.length);
        // The stage lines go to stdout, so they are captured and compared as text.
        const std::string printed = captured_stdout([&] { net.split(mix); });
        ASSERT_EQ(net.calls.size(), c.pieces.size());
        std::string lines;
        // Each segment's share is one over the number of pieces, and its start progress is the sum
        // of the shares before it, compared exactly.
        const float share = 1.0f / float(c.pieces.size());
        float progress = 0.0f;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const auto [offset, len] = c.pieces[i];
            lines += "2., apply model w/ split, offset: " + std::to_string(offset) +
                     ", chunk shape: (2, " + std::to_string(len) + ")\n";
            EXPECT_EQ(net.calls[i].share, share);
            EXPECT_EQ(net.calls[i].progress, progress);
            progress += share;
            const Eigen::MatrixXf &in = net.calls[i].in;
            const int left = c.lefts[i];
            EXPECT_TRUE(in.leftCols(left).isZero(0));
            EXPECT_EQ(in.middleCols(left, len), mix.middleCols(offset, len));
            // Everything right of the piece must be zero too, so a short piece is padded on both
            // sides.
            EXPECT_TRUE(in.rightCols(segment_length - left - len).isZero(0));
        }
        EXPECT_EQ(printed, lines);
    }
    EXPECT_FLOAT_EQ(2.0f / 3.0f, 1.0f / 3.0f + 1.0f / 3.0f); // last progress start of 773955
}

// Blending a network that only scales gives back the scaled mix: every position's weights sum
// to what it is divided by, also in the overlaps and under a centred short piece.
TEST(SplitSegments, BlendIsANormalisedAverage) {
    // Lengths 1, 300000 and 773955 cover a single centred piece, two pieces with a centred tail,
    // and three pieces with full overlaps.
    for (Eigen::Index length : {Eigen::Index(1), Eigen::Index(300000), Eigen::Index(773955)}) {
        SCOPED_TRACE(length);
        fake_network net(6);
        const Eigen::MatrixXf mix = numbered(length);
        Tensor3 out;
        captured_stdout([&] { out = net.split(mix); });
        ASSERT_EQ(out.dimension(0), 6);
        // With 6 sources the scaled values reach 6 times the mix, which checks the normalisation
        // for every source.
        expect_sources_scale(out, mix);
    }
}

// Where two segments overlap, each contributes with the triangle weight of its own position.
TEST(SplitSegments, OverlapUsesTriangleWeights) {
    const Eigen::Index length = 400000;
    Eigen::MatrixXf in(2, segment_length);
    Tensor3 out(4, 2, segment_length);
    int segment = 0;
    Tensor3 blended;
    captured_stdout([&] {
        // Each call fills the whole output with its segment number, 1 for the first and 2 for the
        // second, so the blend at a position shows how the two were weighted.
        blended = korvelcore::split_segments(Eigen::MatrixXf::Zero(2, length), 4, in, out,
                                             [&](float, float) { out.setConstant(float(++segment)); });
    });
    // The weight at position k rises as k + 1 from the start and falls as segment_length − k
    // toward the end, over 171990; at pos 300000, w1 = min(300001, 43980) = 43980 and w2 =
    // w(42015) = 42016, giving (43980 + 2·42016)/85996 ≈ 1.4886.
    auto w = [](Eigen::Index k) { return float(std::min(k + 1, segment_length - k)) / 171990.0f; };
    // 257985 is where the second piece starts and 343979 is the last column of the first piece, so
    // all three positions lie in the overlap.
    for (Eigen::Index pos : {257985, 300000, 343979}) {
        const float w1 = w(pos), w2 = w(pos - 257985);
        EXPECT_NEAR(blended(3, 1, pos), (w1 * 1 + w2 * 2) / (w1 + w2), 1e-6) << pos;
    }
    // Column 0 is covered only by the first segment and the last column only by the second, so the
    // blend there equals that segment's value exactly.
    EXPECT_EQ(blended(0, 0, 0), 1.0f);
    EXPECT_EQ(blended(0, 0, length - 1), 2.0f);
}

// The shift pads with zeros, the crop finds the chunk again whatever the offset, and the
// de-normalisation undoes the normalisation.
TEST(ShiftedChunkInference, NormalisesShiftsCropsAndRestores) {
    const Eigen::MatrixXf audio = numbered(70000);
    // The channel average's mean and its sample deviation (dividing by n − 1) are what the
    // function is expected to normalise with.
    const Eigen::RowVectorXf reference = (audio.row(0) + audio.row(1)) / 2.0f;
    const float mean = reference.mean();
    const float std = std::sqrt((reference.array() - mean).square().sum() / (70000 - 1));
    // Three runs, each checking the crop and restore for whatever shift that run uses.
    for (int run = 0; run < 3; ++run) {
        int calls = 0;
        Tensor3 out;
        const std::string printed = captured_stdout([&] {
            out = korvelcore::shifted_chunk_inference(audio, 4, [&](const Eigen::MatrixXf &shifted) {
                ++calls;
                const Eigen::Index zeros = shifted.cols() - 70000;
                EXPECT_GT(zeros, 0);
                EXPECT_LE(zeros, 22050);
                EXPECT_TRUE(shifted.leftCols(zeros).isZero(0));
                EXPECT_TRUE(shifted.rightCols(70000).isApprox((audio.array() - mean).matrix() / std));
                return scaled_sources(shifted, 4);
            });
        });
        EXPECT_EQ(calls, 1);
        // rfind at position 0 tests only the prefix, so any offset value is accepted.
        EXPECT_EQ(printed.rfind("1., apply model w/ shift, offset: ", 0), 0u);
        // Multiplying (s + 1)·(x − mean)/std by std and adding mean gives (s + 1)·x − s·mean,
        // hence the offset argument.
        expect_sources_scale(out, audio, mean);
    }
}

// A chunk whose channel average never varies must not divide by a zero deviation.
TEST(ShiftedChunkInference, SilenceConstantAndOppositePhaseStayFinite) {
    const Eigen::MatrixXf silence = Eigen::MatrixXf::Zero(2, 5000);
    const Eigen::MatrixXf constant = Eigen::MatrixXf::Constant(2, 5000, 0.25f);
    Eigen::MatrixXf opposite = numbered(5000);
    opposite.row(1) = -opposite.row(0);
    auto passthrough = [](int *calls) {
        return [calls](const Eigen::MatrixXf &shifted) {
            ++*calls;
            return scaled_sources(shifted, 4);
        };
    };
    // Silence and a constant have a channel average that never varies; the network must not be
    // called, and every source and channel must hold the chunk's own value.
    for (const Eigen::MatrixXf *constant_chunk : {&silence, &constant}) {
        int calls = 0;
        const Tensor3 out = korvelcore::shifted_chunk_inference(*constant_chunk, 4, passthrough(&calls));
        EXPECT_EQ(calls, 0);
        for (Eigen::Index k = 0; k < out.size(); ++k)
            ASSERT_EQ(out.data()[k], (*constant_chunk)(0, 0));
    }
    int calls = 0;
    Tensor3 out;
    // Opposite channels average to zero at every column, yet the chunk still goes through the
    // network once, and the result must be the plain scaled mix with no offset.
    captured_stdout([&] { out = korvelcore::shifted_chunk_inference(opposite, 4, passthrough(&calls)); });
    EXPECT_EQ(calls, 1);
    expect_sources_scale(out, opposite);
}

// Scaling a chunk by a power of two scales every source by exactly that power, from levels whose
// squared deviations underflow to levels whose sums overflow (both used to lose the deviation).
TEST(ShiftedChunkInference, EveryLevelScalesExactly) {
    Eigen::MatrixXf opposite = numbered(5000);
    opposite.row(1) = -opposite.row(0);
    // A rising track, opposite channels whose average is zero, and a constant, each scaled by
    // powers of two below.
    const Eigen::MatrixXf chunks[] = {numbered(70000), opposite,
                                      Eigen::MatrixXf::Constant(2, 5000, 0.75f)};
    auto passthrough = [](const Eigen::MatrixXf &shifted) { return scaled_sources(shifted, 4); };
    for (const Eigen::MatrixXf &chunk : chunks) {
        Tensor3 reference;
        captured_stdout([&] { reference = korvelcore::shifted_chunk_inference(chunk, 4, passthrough); });
        // The sources lie between 0.5 and 4.3 in magnitude: normal floats at every level here.
        for (int k : {-125, -100, -64, -1, 1, 64, 100, 125}) {
            // Multiplying by 2^k is exact in float while values stay normal, so the pipeline must
            // commute with it exactly; k reaches ±125 to test both ends of the exponent range.
            SCOPED_TRACE(k);
            Tensor3 out;
            captured_stdout([&] {
                out = korvelcore::shifted_chunk_inference(chunk * std::ldexp(1.0f, k), 4, passthrough);
            });
            ASSERT_EQ(out.size(), reference.size());
            // The comparison is exact rather than approximate, so any rounding in the mean or
            // deviation that depends on the level would show.
            for (Eigen::Index i = 0; i < out.size(); ++i)
                ASSERT_EQ(out.data()[i], std::ldexp(reference.data()[i], k)) << i;
        }
    }
}
