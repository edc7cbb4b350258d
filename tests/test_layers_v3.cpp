/*
 * Checks the optimised layer routines against slow plain-loop versions written here, and pins down
 * edge cases of local attention, the residual branch of levels 0 to 3 and the deep residual
 * branch. Every test builds its inputs and weights from fixed-seed std::mt19937 generators, so
 * each run sees the same numbers. The dconv tests share a single model, and the deep tests also
 * share a single state object; each test writes the weights it needs before calling the layer. The
 * deep tests also check that the shared state is left all-zero after a call.
 */
#include <gtest/gtest.h>

#include "layers/deep_branch_state.hpp"
#include "layers/layers_v3.hpp"
#include "model/korvel_v3_model.hpp"
#include "tests/reference_layers.hpp"

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using Eigen::Tensor;
using korvelcore_v3::korvel_v3_model;
using korvelcore_v3::deep_branch_state;

namespace {

// Fills a tensor in storage order with uniform values in [-scale, scale]; successive calls on one
// generator draw from the same stream, so the order of calls decides the values.
template <int N> void fill(Tensor<float, N> &t, std::mt19937 &rng, float scale) {
    std::uniform_real_distribution<float> u(-scale, scale);
    for (Eigen::Index i = 0; i < t.size(); ++i) t.data()[i] = u(rng);
}
void fill(Eigen::MatrixXf &m, std::mt19937 &rng, float scale) {
    std::uniform_real_distribution<float> u(-scale, scale);
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = u(rng);
}

// A shape mismatch is recorded as a test failure, but the scan still runs over a.size() elements.
template <int N> float max_abs_diff(const Tensor<float, N> &a, const Tensor<float, N> &b) {
    EXPECT_EQ(a.dimensions(), b.dimensions());
    float m = 0.0f;
    for (Eigen::Index i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a.data()[i] - b.data()[i]));
    return m;
}

// Created once on the heap on first call and shared by every test, so weights written by one test
// stay in place until another test overwrites them.
korvel_v3_model &model() {
    static auto m = std::make_unique<korvel_v3_model>();
    return *m;
}

// ---- plain-loop versions of the layers ----

// Plain apply_dconv_v3 of one level.
Tensor<float, 3> ref_dconv_v3(const korvel_v3_model &m, Tensor<float, 3> x, int branch, int level) {
    // Each of the two sublayers adds its result into x before the next one starts, so sublayer 1
    // reads the output of sublayer 0.
    const int B = x.dimension(0), C = x.dimension(1), T = x.dimension(2);
    for (int s = 0; s < 2; ++s) {
        // The two trailing arguments are s + 1 for both, so sublayer 0 passes 1, 1 and sublayer 1
        // passes 2, 2; every other convolution in this file passes 0, 1.
        Tensor<float, 3> y = direct_conv1d(x, m.dconv_conv1_weight[branch][level][s],
                                           m.dconv_conv1_bias[branch][level][s], s + 1, s + 1);
        y = direct_group_norm(y, m.dconv_norm1_weight[branch][level][s],
                              m.dconv_norm1_bias[branch][level][s], 1, 1e-5f, true);
        y = direct_conv1d(y, m.dconv_conv2_weight[branch][level][s],
                          m.dconv_conv2_bias[branch][level][s], 0, 1);
        y = direct_group_norm(y, m.dconv_norm2_weight[branch][level][s],
                              m.dconv_norm2_bias[branch][level][s], 1, 1e-5f, false);
        // Gated residual: conv2 gives 2C channels, and channel c is multiplied by the sigmoid of
        // channel c + C and by the per-channel scale; for example y = 2, gate 0 and scale 0.5 add
        // 2 * 0.5 * 0.5 = 0.5.
        for (int b = 0; b < B; ++b)
            for (int c = 0; c < C; ++c)
                for (int t = 0; t < T; ++t)
                    x(b, c, t) += y(b, c, t) / (1.0f + std::exp(-y(b, c + C, t))) *
                                  m.dconv_scale[branch][level][s](c);
    }
    return x;
}

// Random local-attention weights from one seed. decay_w has 16 output channels, which
// ref_attention reads as 4 heads times 4 decay features (channel 4 * h + f).
struct attention_weights {
    Tensor<float, 3> content_w, query_w, key_w, decay_w, proj_w; // (C, C, 1); decay (16, C, 1)
    Tensor<float, 1> content_b, query_b, key_b, decay_b, proj_b;
    attention_weights(int C, unsigned seed) {
        std::mt19937 rng(seed);
        for (auto *w : {&content_w, &query_w, &key_w, &proj_w}) {
            w->resize(C, C, 1);
            fill(*w, rng, 0.15f);
        }
        decay_w.resize(16, C, 1);
        fill(decay_w, rng, 0.15f);
        for (auto *b : {&content_b, &query_b, &key_b, &proj_b}) {
            b->resize(C);
            fill(*b, rng, 0.3f);
        }
        decay_b.resize(16);
        fill(decay_b, rng, 0.3f);
    }
    // Runs the optimised routine in place on x, passing the channel count as the last argument.
    void apply(Tensor<float, 3> &x, const Tensor<float, 2> &kernel) const {
        korvelcore_v3::local_attention(x, content_w, content_b, query_w, query_b, key_w, key_b,
                                       decay_w, decay_b, kernel, proj_w, proj_b,
                                       static_cast<int>(x.dimension(1)));
    }
};

// Plain local attention. With `with_decay` false the decay terms are left out altogether.
Tensor<float, 3> ref_attention(const Tensor<float, 3> &x, const attention_weights &a,
                               const Tensor<float, 2> &kernel, bool with_decay) {
    // Four heads of hd = C / 4 channels each; head h owns channels h * hd to h * hd + hd - 1, so C
    // must be a multiple of 4.
    const int B = x.dimension(0), C = x.dimension(1), T = x.dimension(2), hd = C / 4;
    const Tensor<float, 3> q = direct_conv1d(x, a.query_w, a.query_b, 0, 1);
    const Tensor<float, 3> k = direct_conv1d(x, a.key_w, a.key_b, 0, 1);
    const Tensor<float, 3> v = direct_conv1d(x, a.content_w, a.content_b, 0, 1);
    const Tensor<float, 3> dq = direct_conv1d(x, a.decay_w, a.decay_b, 0, 1);
    Tensor<float, 3> r(B, C, T);
    r.setZero();
    for (int b = 0; b < B; ++b)
        for (int h = 0; h < 4; ++h)
            for (int s = 0; s < T; ++s) {
                // Scores, softmax and weighted sums are done in double so that the reference adds
                // little rounding error of its own.
                std::vector<double> score(T);
                for (int t = 0; t < T; ++t) {
                    // A position scores a fixed -100 against itself instead of a dot product, so
                    // it keeps a tiny but nonzero weight whenever other steps exist.
                    if (t == s) {
                        score[t] = -100.0;
                        continue;
                    }
                    double dot = 0;
                    for (int c = 0; c < hd; ++c) dot += double(q(b, h * hd + c, s)) * k(b, h * hd + c, t);
                    score[t] = dot / std::sqrt(double(hd));
                    // Each of the 4 features adds kernel(f, distance) times half the sigmoid of
                    // that head's decay query; a zero kernel therefore removes the term whatever
                    // dq is.
                    if (with_decay)
                        for (int f = 0; f < 4; ++f)
                            score[t] += kernel(f, std::abs(t - s)) * 0.5 /
                                        (1.0 + std::exp(-double(dq(b, 4 * h + f, s))));
                }
                // Subtracting the maximum keeps exp from overflowing. With T = 1 the only score is
                // -100, so mx = -100, exp(0) = 1, sum = 1 and the weight is exactly 1.
                double mx = score[0], sum = 0;
                for (double sc : score) mx = std::max(mx, sc);
                for (double &sc : score) sum += (sc = std::exp(sc - mx));
                for (int c = 0; c < hd; ++c) {
                    double acc = 0;
                    for (int t = 0; t < T; ++t) acc += score[t] / sum * v(b, h * hd + c, t);
                    r(b, h * hd + c, s) = float(acc);
                }
            }
    // Output projection followed by the residual add, so the result has the shape of x.
    const Tensor<float, 3> out = direct_conv1d(r, a.proj_w, a.proj_b, 0, 1);
    return x + out;
}

Tensor<float, 3> random_tensor(int d0, int d1, int d2, unsigned seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    Tensor<float, 3> t(d0, d1, d2);
    fill(t, rng, scale);
    return t;
}

// Entry (f, t) is -(f + 1) * t / 2: zero at distance 0 and more negative with distance and feature
// index, e.g. f = 3, t = 2 gives -4.
Tensor<float, 2> decay_kernel_like_buffers(int T) {
    Tensor<float, 2> k(4, T);
    for (int t = 0; t < T; ++t)
        for (int f = 0; f < 4; ++f) k(f, t) = -(f + 1) * t / 2.0f;
    return k;
}

} // namespace

// ---------------- local attention ----------------

struct attention_case {
    int batch, channels, steps;
};

class LocalAttention : public ::testing::TestWithParam<attention_case> {};

// The kernel is filled from a separate seed in [-2, 2], so positive entries that favour far steps
// are tested as well.
TEST_P(LocalAttention, MatchesPlainLoops) {
    const auto [B, C, T] = GetParam();
    const attention_weights a(C, 3);
    const Tensor<float, 3> x0 = random_tensor(B, C, T, 4);
    // A kernel with both signs, to exercise the decay terms beyond the table's.
    std::mt19937 rng(5);
    Tensor<float, 2> kernel(4, T);
    fill(kernel, rng, 2.0f);
    Tensor<float, 3> x = x0;
    a.apply(x, kernel);
    EXPECT_LT(max_abs_diff(x, ref_attention(x0, a, kernel, true)), 2e-4f);
}

// Every channel count is a multiple of 4, so heads divide evenly; batch 2 checks that batches are
// kept apart.
INSTANTIATE_TEST_SUITE_P(Shapes, LocalAttention,
                         ::testing::Values(attention_case{1, 192, 7}, attention_case{2, 192, 5},
                                           attention_case{1, 384, 6}));

TEST(LocalAttentionEdges, SingleStepReturnsTheContentProjection) {
    // The only score is the position itself (-100): its weight is 1, not NaN.
    attention_weights a(192, 8);
    // An identity projection with zero bias makes the layer's addition equal the attention result
    // itself.
    a.proj_w.setZero();
    for (int c = 0; c < 192; ++c) a.proj_w(c, c, 0) = 1.0f;
    a.proj_b.setZero();
    const Tensor<float, 3> x0 = random_tensor(1, 192, 1, 9);
    Tensor<float, 3> x = x0;
    // The kernel has 336 columns for a single step; any column beyond distance 0 can never be
    // reached.
    a.apply(x, decay_kernel_like_buffers(336));
    const Tensor<float, 3> content = direct_conv1d(x0, a.content_w, a.content_b, 0, 1);
    const Tensor<float, 3> expected = x0 + content;
    EXPECT_LT(max_abs_diff(x, expected), 1e-4f);
}

// A zero kernel makes every decay term zero, so the routine must agree with a reference that
// leaves decay out altogether.
TEST(LocalAttentionEdges, ZeroKernelGivesPlainScaledDotProducts) {
    const attention_weights a(192, 10);
    const Tensor<float, 3> x0 = random_tensor(1, 192, 8, 11);
    Tensor<float, 2> zero(4, 8);
    zero.setZero();
    Tensor<float, 3> x = x0;
    a.apply(x, zero);
    EXPECT_LT(max_abs_diff(x, ref_attention(x0, a, zero, false)), 2e-4f);
}

TEST(LocalAttentionEdges, SelfPositionScoresMinus100) {
    // Zero query and key projections leave every other position a score of 0 without decay,
    // so the self weight is exp(-100) / (T - 1 + exp(-100)) of the content.
    attention_weights a(192, 12);
    a.query_w.setZero();
    a.query_b.setZero();
    a.key_w.setZero();
    a.key_b.setZero();
    a.proj_w.setZero();
    for (int c = 0; c < 192; ++c) a.proj_w(c, c, 0) = 1.0f;
    a.proj_b.setZero();
    // Content channel 0 reads x channel 1, which is 1e30 at step 0 only; x channel 0 is zero,
    // so output channel 0 at step 0 is step 0's weight on itself times 1e30.
    a.content_w.setZero();
    a.content_b.setZero();
    a.content_w(0, 1, 0) = 1.0f;
    Tensor<float, 3> x(1, 192, 2);
    x.setZero();
    x(0, 1, 0) = 1e30f;
    Tensor<float, 2> zero(4, 2);
    zero.setZero();
    a.apply(x, zero);
    // Traced for T = 2 at step 0: scores are -100 (self) and 0 (step 1), so the self weight is
    // exp(-100) / (1 + exp(-100)) and x channel 0 adds nothing to the residual.
    const float self_weighted = 1e30f * std::exp(-100.0f); // about 3.7e-14
    EXPECT_NEAR(x(0, 0, 0), self_weighted, 0.1f * self_weighted);
    // Step 1 attends to step 0 with weight about 1.
    EXPECT_NEAR(x(0, 0, 1), 1e30f, 1e24f);
}

TEST(LocalAttentionEdges, LargerDecayQueryFavoursNearSteps) {
    // Zero query/key: scores are the decay terms alone, more negative with distance.
    float attended_distance[2];
    for (int i = 0; i < 2; ++i) {
        // Both runs use the same seed, so only the decay bias differs; the query and key biases
        // stay random but are constant over time, which shifts every non-self score equally and
        // leaves the softmax unchanged.
        attention_weights a(192, 14);
        a.query_w.setZero();
        a.key_w.setZero();
        a.decay_w.setZero();
        // With decay_w zero the sigmoid is about 0.047 or 0.953, and the four kernel rows sum to
        // -5 * distance, so by the reference formula each step of distance costs about 0.12 or
        // 2.38 in score; the mean attended distance then comes out near 2.8 and 1.1.
        a.decay_b.setConstant(i == 0 ? -3.0f : 3.0f);
        a.proj_w.setZero();
        for (int c = 0; c < 192; ++c) a.proj_w(c, c, 0) = 1.0f;
        a.proj_b.setZero();
        a.content_w.setZero();
        a.content_b.setZero();
        a.content_w(0, 0, 0) = 1.0f; // content channel 0 = x channel 0
        Tensor<float, 3> x(1, 192, 6);
        x.setZero();
        for (int t = 0; t < 6; ++t) x(0, 0, t) = float(t); // content = distance from step 0
        a.apply(x, decay_kernel_like_buffers(336));
        // Query step 0 now holds the mean distance of what it attends to (plus its own 0).
        attended_distance[i] = x(0, 0, 0);
    }
    EXPECT_LT(attended_distance[1], attended_distance[0]);
}

// ---------------- residual branch of levels 0..3 ----------------

namespace {

// Draws every parameter of both sublayers from one seeded stream in a fixed order. A zero scale
// multiplies the gated term by 0, so the branch adds exact zeros.
void randomise_dconv(korvel_v3_model &m, int branch, int level, unsigned seed, bool zero_scale) {
    std::mt19937 rng(seed);
    for (int s = 0; s < 2; ++s) {
        fill(m.dconv_conv1_weight[branch][level][s], rng, 0.2f);
        fill(m.dconv_conv1_bias[branch][level][s], rng, 0.2f);
        fill(m.dconv_norm1_weight[branch][level][s], rng, 1.0f);
        fill(m.dconv_norm1_bias[branch][level][s], rng, 0.5f);
        fill(m.dconv_conv2_weight[branch][level][s], rng, 0.3f);
        fill(m.dconv_conv2_bias[branch][level][s], rng, 0.2f);
        fill(m.dconv_norm2_weight[branch][level][s], rng, 1.0f);
        fill(m.dconv_norm2_bias[branch][level][s], rng, 0.5f);
        if (zero_scale) m.dconv_scale[branch][level][s].setZero();
        else fill(m.dconv_scale[branch][level][s], rng, 0.5f);
    }
}

} // namespace

TEST(DconvV3, MatchesPlainLoopsAtEveryLevel) {
    // Channel counts double per level; the branch alternates with the level, and a crop length of
    // 9 equals T, so nothing is cropped.
    const int C[4] = {48, 96, 192, 384};
    for (int level = 0; level < 4; ++level) {
        const int branch = level % 2;
        randomise_dconv(model(), branch, level, 20 + level, false);
        const Tensor<float, 3> x0 = random_tensor(2, C[level], 9, 30 + level);
        Tensor<float, 3> x = x0;
        korvelcore_v3::apply_dconv_v3(model(), x, branch, level, 9);
        EXPECT_LT(max_abs_diff(x, ref_dconv_v3(model(), x0, branch, level)), 2e-4f) << "level " << level;
    }
}

TEST(DconvV3, ZeroScaleReturnsInput) {
    randomise_dconv(model(), 0, 1, 40, true);
    const Tensor<float, 3> x0 = random_tensor(3, 96, 11, 41);
    Tensor<float, 3> x = x0;
    korvelcore_v3::apply_dconv_v3(model(), x, 0, 1, 11);
    // Exact equality is expected because the scaled term is exactly zero before it is added.
    EXPECT_EQ(max_abs_diff(x, x0), 0.0f);
    // A shorter crop keeps the first crop_length steps of the residual.
    x = x0;
    // A crop length of 10 with 11 input steps must shorten the time dimension to 10.
    korvelcore_v3::apply_dconv_v3(model(), x, 0, 1, 10);
    ASSERT_EQ(x.dimension(2), 10);
    for (int t = 0; t < 10; ++t) EXPECT_EQ(x(2, 95, t), x0(2, 95, t));
}

// Running batch row 1 alone must give the same result as row 1 of a three-row batch, so no step
// may mix values across the first dimension.
TEST(DconvV3, FrequencyRowsNeverMix) {
    randomise_dconv(model(), 0, 0, 50, false);
    const Tensor<float, 3> x0 = random_tensor(3, 48, 12, 51);
    Tensor<float, 3> all = x0;
    korvelcore_v3::apply_dconv_v3(model(), all, 0, 0, 12);
    Tensor<float, 3> row = x0.slice(Eigen::array<Eigen::Index, 3>{1, 0, 0},
                                    Eigen::array<Eigen::Index, 3>{1, 48, 12});
    korvelcore_v3::apply_dconv_v3(model(), row, 0, 0, 12);
    const Tensor<float, 3> from_all = all.slice(Eigen::array<Eigen::Index, 3>{1, 0, 0},
                                                Eigen::array<Eigen::Index, 3>{1, 48, 12});
    EXPECT_LT(max_abs_diff(row, from_all), 1e-5f);
}

// ---------------- deep residual branch ----------------

namespace {

// Fills every parameter of both sublayers of deep branch e, including 2 LSTM layers in 2
// directions each, from one seeded stream in a fixed order.
void randomise_deep(korvel_v3_model &m, int e, unsigned seed, bool zero_scale) {
    std::mt19937 rng(seed);
    for (int s = 0; s < 2; ++s) {
        fill(m.encoder_4_5_dconv_conv1_weight[e][s], rng, 0.05f);
        fill(m.encoder_4_5_dconv_conv1_bias[e][s], rng, 0.1f);
        fill(m.encoder_4_5_dconv_norm1_weight[e][s], rng, 1.0f);
        fill(m.encoder_4_5_dconv_norm1_bias[e][s], rng, 0.3f);
        for (int l = 0; l < 2; ++l)
            for (int d = 0; d < 2; ++d) {
                fill(m.encoder_4_5_dconv_lstm_weight_ih[e][s][l][d], rng, 0.08f);
                fill(m.encoder_4_5_dconv_lstm_weight_hh[e][s][l][d], rng, 0.08f);
                fill(m.encoder_4_5_dconv_lstm_bias_ih[e][s][l][d], rng, 0.1f);
                fill(m.encoder_4_5_dconv_lstm_bias_hh[e][s][l][d], rng, 0.1f);
            }
        fill(m.encoder_4_5_dconv_linear_weight[e][s], rng, 0.05f);
        std::uniform_real_distribution<float> u(-0.1f, 0.1f);
        for (Eigen::Index i = 0; i < m.encoder_4_5_dconv_linear_bias[e][s].size(); ++i)
            m.encoder_4_5_dconv_linear_bias[e][s](i) = u(rng);
        for (auto *w : {&m.encoder_4_5_dconv_content_weight[e][s], &m.encoder_4_5_dconv_query_weight[e][s],
                        &m.encoder_4_5_dconv_key_weight[e][s], &m.encoder_4_5_dconv_query_decay_weight[e][s],
                        &m.encoder_4_5_dconv_proj_weight[e][s]})
            fill(*w, rng, 0.05f);
        for (auto *b : {&m.encoder_4_5_dconv_content_bias[e][s], &m.encoder_4_5_dconv_query_bias[e][s],
                        &m.encoder_4_5_dconv_key_bias[e][s], &m.encoder_4_5_dconv_query_decay_bias[e][s],
                        &m.encoder_4_5_dconv_proj_bias[e][s]})
            fill(*b, rng, 0.1f);
        fill(m.encoder_4_5_dconv_conv2_weight[e][s], rng, 0.05f);
        fill(m.encoder_4_5_dconv_conv2_bias[e][s], rng, 0.1f);
        fill(m.encoder_4_5_dconv_norm2_weight[e][s], rng, 1.0f);
        fill(m.encoder_4_5_dconv_norm2_bias[e][s], rng, 0.3f);
        if (zero_scale) m.encoder_4_5_dconv_scale[e][s].setZero();
        else fill(m.encoder_4_5_dconv_scale[e][s], rng, 0.5f);
    }
}

// One state object shared by the deep tests; anything a call leaves behind would carry into the
// next call.
deep_branch_state &buffers() {
    static auto b = std::make_unique<deep_branch_state>();
    return *b;
}

// isZero(0) uses a tolerance of zero, so every element of hidden, cell and output state must be
// exactly 0.
bool lstm_state_is_zero(int e) {
    const deep_branch_state &b = buffers();
    for (int s = 0; s < 2; ++s)
        for (int l = 0; l < 2; ++l) {
            for (int d = 0; d < 2; ++d)
                if (!b.lstm_hidden[e][s][l][d].isZero(0) || !b.lstm_cell[e][s][l][d].isZero(0) ||
                    !b.lstm_output_per_direction[e][s][l][d].isZero(0))
                    return false;
            if (!b.lstm_output[e][s][l].isZero(0)) return false;
        }
    return true;
}

} // namespace

// Branch 1 is run with 1536 channels and 168 steps; zero scales must return the input bit for bit
// and still leave no LSTM state.
TEST(DconvV3Deep, ZeroScalesReturnInput) {
    randomise_deep(model(), 1, 60, true);
    const Tensor<float, 3> x0 = random_tensor(1, 1536, 168, 61);
    Tensor<float, 3> x = x0;
    korvelcore_v3::apply_dconv_v3_encoder_4_5(model(), x, 1, 168, buffers());
    EXPECT_EQ(max_abs_diff(x, x0), 0.0f);
    EXPECT_TRUE(lstm_state_is_zero(1));
}

// Branch 0 is run with 768 channels and 336 steps, twice on the same input with the same shared
// state.
TEST(DconvV3Deep, RepeatsItselfAndLeavesNoState) {
    randomise_deep(model(), 0, 70, false);
    const Tensor<float, 3> x0 = random_tensor(1, 768, 336, 71);
    Tensor<float, 3> first = x0;
    korvelcore_v3::apply_dconv_v3_encoder_4_5(model(), first, 0, 336, buffers());
    EXPECT_TRUE(lstm_state_is_zero(0));
    Tensor<float, 3> second = x0;
    korvelcore_v3::apply_dconv_v3_encoder_4_5(model(), second, 0, 336, buffers());
    // Identical results from both calls show that the first call left nothing in the shared state
    // that changes the second.
    EXPECT_EQ(max_abs_diff(first, second), 0.0f);
    // A difference above 1e-3 from the input shows that the branch did change the data, so the
    // equality above is not trivial.
    EXPECT_GT(max_abs_diff(first, x0), 1e-3f);
    for (Eigen::Index i = 0; i < first.size(); ++i) ASSERT_TRUE(std::isfinite(first.data()[i]));
}
