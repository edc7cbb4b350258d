/*
 * Exercises the v3 encoder-decoder stages. generalized_group_norm is checked against directly
 * computed group statistics pooled over every frequency row, and is contrasted with
 * korvelcore::group_norm. The deep decoder stages of korvel_v3_model are checked for their output
 * shapes and for how they use the skip input. The decoder tests share one model instance, whose
 * weights and biases DeepLayers fills with small seeded random values once, before its tests run.
 */
#include <gtest/gtest.h>

#include "inference/encdec_v3.hpp"
#include "layers/layers.hpp"
#include "model/korvel_v3_model.hpp"

#include <cmath>
#include <memory>
#include <random>

using Eigen::Tensor;
using korvelcore_v3::korvel_v3_model;

namespace {

template <int N> void fill(Tensor<float, N> &t, std::mt19937 &rng, float scale, float offset = 0.0f) {
    std::uniform_real_distribution<float> u(-scale, scale);
    // Values are uniform in [offset - scale, offset + scale].
    for (Eigen::Index i = 0; i < t.size(); ++i) t.data()[i] = offset + u(rng);
}

korvel_v3_model &model() {
    // Built on the first call and kept for the whole test program, so the values that DeepLayers
    // fills in remain for every later test.
    static auto m = std::make_unique<korvel_v3_model>();
    return *m;
}

// Passed as the activation, so the norm returns the normalised value alone.
float identity(float v) { return v; }

} // namespace

TEST(GeneralizedGroupNorm, PoolsTheFrequencyRows) {
    // (8, 384, 336) with a different level per frequency row.
    std::mt19937 rng(1);
    Tensor<float, 3> x(8, 384, 336);
    fill(x, rng, 1.0f);
    for (int b = 0; b < 8; ++b)
        for (int c = 0; c < 384; ++c)
            for (int t = 0; t < 336; ++t) x(b, c, t) += 0.5f * b;
    Tensor<float, 1> w(384), bias(384);
    w.setConstant(1.0f);
    bias.setZero();

    const Tensor<float, 3> pooled =
        korvelcore_v3::groupnorm::generalized_group_norm(x, w, bias, 4, 1e-5f, identity);
    const Tensor<float, 3> per_row = korvelcore::group_norm(x, w, bias, 4, 1e-5f);

    // One mean and deviation per group of 96 channels over all 8 rows and 336 frames.
    for (int g = 0; g < 4; ++g) {
        double sum = 0, sq = 0;
        // 384 channels in 4 groups give 96 channels per group.
        const double n = 8.0 * 96 * 336;
        for (int b = 0; b < 8; ++b)
            for (int c = 96 * g; c < 96 * (g + 1); ++c)
                for (int t = 0; t < 336; ++t) sum += x(b, c, t);
        const double mean = sum / n;
        for (int b = 0; b < 8; ++b)
            for (int c = 96 * g; c < 96 * (g + 1); ++c)
                for (int t = 0; t < 336; ++t) sq += (x(b, c, t) - mean) * (x(b, c, t) - mean);
        // The variance divides by n - 1 and eps is added before the square root; with weight 1 and
        // bias 0 the expected output is (x - mean) / sd.
        const double sd = std::sqrt(sq / (n - 1) + 1e-5);
        for (int b : {0, 7})
            for (int c : {96 * g, 96 * g + 95})
                for (int t : {0, 335})
                    EXPECT_NEAR(pooled(b, c, t), (x(b, c, t) - mean) / sd, 1e-4) << b << " " << c << " " << t;
    }
    // Row 0 lies below the pooled mean; per-row statistics would centre it.
    double row0_pooled = 0, row0_per_row = 0;
    for (int c = 0; c < 96; ++c)
        for (int t = 0; t < 336; ++t) {
            row0_pooled += pooled(0, c, t);
            row0_per_row += per_row(0, c, t);
        }
    // The pooled mean is about 1.75 and the pooled deviation about 1.28 (noise variance 1/3 plus
    // 1.3125 from the offsets), so row 0 averages about -1.36.
    EXPECT_LT(row0_pooled / (96 * 336), -0.5);
    EXPECT_NEAR(row0_per_row / (96 * 336), 0.0, 1e-4);
}

TEST(GeneralizedGroupNorm, ConstantInputGivesTheBias) {
    Tensor<float, 3> x(2, 8, 5);
    // A constant input has zero variance and x - mean is zero, so the output is exactly the bias,
    // whatever the weight.
    x.setConstant(3.0f);
    Tensor<float, 1> w(8), bias(8);
    w.setConstant(2.0f);
    for (int c = 0; c < 8; ++c) bias(c) = 0.25f * c;
    const Tensor<float, 3> y =
        korvelcore_v3::groupnorm::generalized_group_norm(x, w, bias, 4, 1e-5f, identity);
    for (int b = 0; b < 2; ++b)
        for (int c = 0; c < 8; ++c)
            for (int t = 0; t < 5; ++t) EXPECT_EQ(y(b, c, t), bias(c));
    // The fused form: exact GELU of the normalised value; y = 1 gives about 0.8413.
    bias.setConstant(1.0f);
    const Tensor<float, 3> g = korvelcore_v3::groupnorm::group_norm_fused_gelu(x, w, bias, 4, 1e-5f);
    // 0.5 (1 + erf(1 / sqrt 2)) is about 0.8413447.
    EXPECT_NEAR(g(1, 7, 4), 0.8413447f, 1e-6f);
}

class DeepLayers : public ::testing::Test {
  protected:
    // Runs once before the first DeepLayers test. The order of draws from the seed-7 generator
    // fixes every value, so inserting a fill changes all the later ones.
    static void SetUpTestSuite() {
        korvel_v3_model &m = model();
        std::mt19937 rng(7);
        fill(m.decoder_0_rewrite_weight, rng, 0.02f);
        fill(m.decoder_1_rewrite_weight, rng, 0.01f);
        fill(m.decoder_0_conv_tr_weight, rng, 0.03f);
        fill(m.decoder_1_conv_tr_weight, rng, 0.03f);
        fill(m.tdecoder_0_conv_tr_weight, rng, 0.03f);
        // Each of the two decoder_0_1 entries gets its rewrite bias, norm and
        // transposed-convolution bias tensors within plus or minus 0.5.
        for (int n = 0; n < 2; ++n)
            for (auto *t : {&m.decoder_0_1_rewrite_bias[n], &m.decoder_0_1_norm1_weight[n],
                            &m.decoder_0_1_norm1_bias[n], &m.decoder_0_1_conv_tr_bias[n],
                            &m.decoder_0_1_norm2_weight[n], &m.decoder_0_1_norm2_bias[n]})
                fill(*t, rng, 0.5f);
        for (auto *t : {&m.tdecoder_0_conv_tr_bias, &m.tdecoder_0_norm2_weight, &m.tdecoder_0_norm2_bias})
            fill(*t, rng, 0.5f);
        // Four levels of rewrite and transposed-convolution weights and biases, for both the
        // decoder and tdecoder sets.
        for (int n = 0; n < 4; ++n) {
            fill(m.decoder_rewrite_weight[n], rng, 0.05f);
            fill(m.decoder_conv_tr_weight[n], rng, 0.05f);
            fill(m.tdecoder_rewrite_weight[n], rng, 0.05f);
            fill(m.tdecoder_conv_tr_weight[n], rng, 0.05f);
            for (auto *t : {&m.decoder_rewrite_bias[n], &m.decoder_conv_tr_bias[n],
                            &m.tdecoder_rewrite_bias[n], &m.tdecoder_conv_tr_bias[n]})
                fill(*t, rng, 0.2f);
        }
    }
};

TEST_F(DeepLayers, SharedDecoder0BuildsFromTheSkipAlone) {
    std::mt19937 rng(8);
    Tensor<float, 3> skip(1, 1536, 168);
    fill(skip, rng, 1.0f);
    // out_a and out_b start with different constants and a different shape from the result. Equal
    // results show that the stage writes every element and depends only on skip and the model.
    Tensor<float, 3> out_a(768, 1, 336), out_b(768, 1, 336);
    out_a.setConstant(5.0f);
    out_b.setConstant(-7.0f);
    korvelcore_v3::apply_shared_decoder_0(model(), out_a, skip);
    korvelcore_v3::apply_shared_decoder_0(model(), out_b, skip);
    // out comes back as (1, 768, 336): 336 frames from the 168 of skip.
    ASSERT_EQ(out_a.dimension(0), 1);
    ASSERT_EQ(out_a.dimension(1), 768);
    ASSERT_EQ(out_a.dimension(2), 336);
    for (Eigen::Index i = 0; i < out_a.size(); ++i) ASSERT_EQ(out_a.data()[i], out_b.data()[i]);
}

TEST_F(DeepLayers, FrequencyDecoder1FeedsTimeDecoder0) {
    std::mt19937 rng(9);
    Tensor<float, 3> x(1, 768, 336), skip(768, 1, 336), out(384, 8, 336), out_t(1, 384, 1344);
    fill(x, rng, 1.0f);
    fill(skip, rng, 1.0f);
    // Returns the gated tensor at (768, 1, 336) and writes out in place at (384, 8, 336).
    const Tensor<float, 3> gated = korvelcore_v3::apply_freq_decoder_1(model(), x, out, skip);
    EXPECT_EQ(gated.dimensions(), (Eigen::array<Eigen::Index, 3>{768, 1, 336}));
    EXPECT_EQ(out.dimensions(), (Eigen::array<Eigen::Index, 3>{384, 8, 336}));
    // The gated tensor feeds time decoder 0, and every output of that stage must be finite.
    korvelcore_v3::apply_time_decoder_0(model(), gated, out_t);
    EXPECT_EQ(out_t.dimensions(), (Eigen::array<Eigen::Index, 3>{1, 384, 1344}));
    for (Eigen::Index i = 0; i < out_t.size(); ++i) ASSERT_TRUE(std::isfinite(out_t.data()[i]));
}

TEST_F(DeepLayers, CommonDecodersCropToTheirOutput) {
    std::mt19937 rng(10);
    struct level_case {
        int branch, level;
        Eigen::array<Eigen::Index, 3> in, out;
    };
    // Each case gives one branch and level, its input shape and a prepared output shape, which the
    // stage must keep. For comparison, an 8-tap stride-4 transposed convolution of 1344 samples
    // gives 5380 in ConvLengths, five more than the 5375 expected here.
    const level_case cases[] = {
        {0, 0, {384, 8, 336}, {192, 32, 336}},   {1, 0, {1, 384, 1344}, {1, 192, 5375}},
        {0, 2, {96, 128, 336}, {48, 512, 336}},  {1, 2, {1, 96, 21499}, {1, 48, 85995}},
        {0, 3, {48, 512, 336}, {16, 2048, 336}}, {1, 3, {1, 48, 85995}, {1, 8, 343980}},
    };
    for (const level_case &c : cases) {
        Tensor<float, 3> x(c.in), skip(c.in), out(c.out);
        fill(x, rng, 1.0f);
        fill(skip, rng, 1.0f);
        korvelcore_v3::apply_common_decoder(model(), c.branch, c.level, x, out, skip);
        EXPECT_EQ(out.dimensions(), c.out) << c.branch << " " << c.level;
    }
}
