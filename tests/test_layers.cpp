/*
 * Checks the korvelcore layer routines against direct loop versions written here, mostly in double
 * precision: layer norm, group norm with and without fused GELU, GLU, layer scale, the transformer
 * encoder layer and the two-step residual dconv block. All inputs and weights come from one seeded
 * generator. Each direct version walks the tensors element by element, so a failure names a
 * storage index. Parameterised suites sweep shapes chosen to reach different code paths, and
 * single tests pin edge behaviour: constant rows, leftover channels, zero scales, a single key and
 * an odd GLU extent.
 */
#include "layers/layers.hpp"
#include "tests/reference_layers.hpp"

#include <gtest/gtest.h>
#include <cmath>
#include <random>

using Eigen::MatrixXd;
using Eigen::MatrixXf;
using Eigen::Tensor;
using Eigen::VectorXf;

namespace {

// Every helper below draws from this generator, so the values a test gets depend on which tests
// ran before it in the process. The checks hold for any draw, not for particular numbers.
std::mt19937 rng(12345);

float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

// Filled in storage order, which for Eigen tensors is column-major: the first index varies
// fastest.
Tensor<float, 3> random_tensor(long d0, long d1, long d2, float lo = -2.0f, float hi = 2.0f) {
    Tensor<float, 3> t(d0, d1, d2);
    for (long i = 0; i < t.size(); ++i)
        t.data()[i] = uniform(lo, hi);
    return t;
}

Tensor<float, 1> random_vector(long n, float lo, float hi) {
    Tensor<float, 1> t(n);
    for (long i = 0; i < n; ++i)
        t(i) = uniform(lo, hi);
    return t;
}

VectorXf random_eigen_vector(long n, float lo, float hi) {
    VectorXf v(n);
    for (long i = 0; i < n; ++i)
        v(i) = uniform(lo, hi);
    return v;
}

MatrixXf random_matrix(long rows, long cols, float scale) {
    MatrixXf m(rows, cols);
    for (long i = 0; i < m.size(); ++i)
        m.data()[i] = uniform(-scale, scale);
    return m;
}

// ASSERT stops at the first element outside the absolute tolerance and names its storage index. A
// tolerance of 0 demands identical floats.
void expect_tensors_near(const Tensor<float, 3> &actual, const Tensor<float, 3> &expected, float tolerance) {
    ASSERT_EQ(actual.dimensions(), expected.dimensions());
    for (long i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual.data()[i], expected.data()[i], tolerance) << "at storage index " << i;
}

// Normalises over the last dimension for each (i, j) pair, with weight and bias indexed by that
// last position, using the mean and deviation that set_moments gives for the row.
Tensor<float, 3> direct_layer_norm(const Tensor<float, 3> &x, const Tensor<float, 1> &w, const Tensor<float, 1> &b,
                                   float eps) {
    Tensor<float, 3> y(x.dimensions());
    for (long i = 0; i < x.dimension(0); ++i)
        for (long j = 0; j < x.dimension(1); ++j) {
            const auto m = set_moments(x.dimension(2), [&](long k) { return x(i, j, k); }, eps);
            for (long k = 0; k < x.dimension(2); ++k)
                y(i, j, k) = float((x(i, j, k) - m.mean) / m.stddev * w(k) + b(k));
        }
    return y;
}

} // namespace

// ---- layer_norm ----------------------------------------------------------------------------

TEST(LayerNorm, MatchesDirectComputation) {
    // The 1 × 1 × 512 shape puts the whole tensor into one long row.
    for (auto [d0, d1, d2] : {std::array<long, 3>{1, 5, 8}, {3, 4, 7}, {1, 1, 512}}) {
        const auto x = random_tensor(d0, d1, d2);
        const auto w = random_vector(d2, 0.5f, 1.5f), b = random_vector(d2, -0.5f, 0.5f);
        expect_tensors_near(korvelcore::layer_norm(x, w, b, 1e-5f), direct_layer_norm(x, w, b, 1e-5f), 2e-5f);
    }
}

TEST(LayerNorm, UnbiasedVarianceAndConstantRows) {
    Tensor<float, 3> x(2, 1, 2);
    // Row 0 holds 0 and 2, and row 1 the constant 3, 3. The weights 2, 3 and biases 0.25, -0.5
    // apply along the last dimension.
    x.setValues({{{0.0f, 2.0f}}, {{3.0f, 3.0f}}});
    Tensor<float, 1> w(2), b(2);
    w.setValues({2.0f, 3.0f});
    b.setValues({0.25f, -0.5f});
    const auto y = korvelcore::layer_norm(x, w, b, 1e-5f);
    const float d = 1.0f / std::sqrt(2.0f + 1e-5f); // mean 1, variance 2 (divisor n - 1 = 1)
    EXPECT_FLOAT_EQ(y(0, 0, 0), -d * 2.0f + 0.25f);
    EXPECT_FLOAT_EQ(y(0, 0, 1), d * 3.0f - 0.5f);
    EXPECT_EQ(y(1, 0, 0), 0.25f); // a constant row gives exactly the bias
    EXPECT_EQ(y(1, 0, 1), -0.5f);
}

// ---- group_norm and group_norm_fused_gelu ---------------------------------------------------

struct group_case {
    long B, C, T;
    int groups;
};
void PrintTo(const group_case &c, std::ostream *os) {
    *os << "(" << c.B << ", " << c.C << ", " << c.T << ") in " << c.groups << " groups";
}

class GroupNorm : public ::testing::TestWithParam<group_case> {};

// The fused GELU version takes no group count, so it is compared only when the case uses one
// group.
TEST_P(GroupNorm, MatchesDirectComputation) {
    const auto [B, C, T, groups] = GetParam();
    const auto x = random_tensor(B, C, T);
    const auto w = random_vector(C, 0.5f, 1.5f), b = random_vector(C, -0.5f, 0.5f);
    expect_tensors_near(korvelcore::group_norm(x, w, b, groups, 1e-5f),
                        direct_group_norm(x, w, b, groups, 1e-5f, false), 2e-5f);
    if (groups == 1)
        expect_tensors_near(korvelcore::group_norm_fused_gelu(x, w, b, 1e-5f),
                            direct_group_norm(x, w, b, 1, 1e-5f, true), 2e-5f);
}

// B == 1 and B > 1 take different memory paths; 3 groups over 8 channels leave 6 and 7 at 0.
INSTANTIATE_TEST_SUITE_P(Shapes, GroupNorm,
                         ::testing::Values(group_case{1, 8, 5, 1}, group_case{1, 8, 5, 4}, group_case{1, 8, 5, 3},
                                           group_case{3, 8, 5, 4}, group_case{3, 8, 5, 3}, group_case{4, 6, 7, 1},
                                           group_case{1, 6, 300, 1}, group_case{17, 12, 9, 1}));

// The time branch normalises sets of millions of values, offset from zero: a running float sum
// over such a set loses about 1e-4 of the result; the network needs single-precision accuracy.
TEST(GroupNorm, LargeSetsKeepSinglePrecision) {
    // The first shape puts 48 × 85995 = 4127760 values into one set. The second has 384 × 336 =
    // 129024 values per set over 8 sets. Inputs in [0.2, 0.4] sit away from zero, and the
    // tolerance is tighter than the 2e-5 used elsewhere.
    for (auto [B, C, T] : {std::array<long, 3>{1, 48, 85995}, {8, 384, 336}}) {
        const auto x = random_tensor(B, C, T, 0.2f, 0.4f);
        const auto w = random_vector(C, 0.5f, 1.5f), b = random_vector(C, -0.5f, 0.5f);
        expect_tensors_near(korvelcore::group_norm(x, w, b, 1, 1e-5f), direct_group_norm(x, w, b, 1, 1e-5f, false),
                            4e-6f);
    }
}

TEST(GroupNorm, ThreeGroupsOverEightChannelsLeaveTheLastTwoAtZero) {
    const auto x = random_tensor(2, 8, 4);
    // Biases come from [0.5, 1], so the zeros in channels 6 and 7 are not the bias passing
    // through. Channel 5 being non-zero shows that the last group reaches channel 5.
    const auto w = random_vector(8, 0.5f, 1.5f), b = random_vector(8, 0.5f, 1.0f);
    const auto y = korvelcore::group_norm(x, w, b, 3, 1e-5f);
    for (long bi = 0; bi < 2; ++bi)
        for (long t = 0; t < 4; ++t) {
            EXPECT_EQ(y(bi, 6, t), 0.0f);
            EXPECT_EQ(y(bi, 7, t), 0.0f);
            EXPECT_NE(y(bi, 5, t), 0.0f);
        }
}

TEST(GroupNormFusedGelu, AffineValuesZeroAndOne) {
    const auto x = random_tensor(2, 3, 4);
    Tensor<float, 1> w(3), b(3);
    // Zero weights reduce each channel to gelu(bias) whatever x is: gelu(0) = 0, gelu(1) = Φ(1) =
    // 0.8413447 and gelu(-1) = -Φ(-1) = -0.1586553, the normal-CDF form of GELU.
    w.setZero();
    b.setValues({0.0f, 1.0f, -1.0f});
    const auto y = korvelcore::group_norm_fused_gelu(x, w, b, 1e-5f);
    for (long bi = 0; bi < 2; ++bi)
        for (long t = 0; t < 4; ++t) {
            EXPECT_EQ(y(bi, 0, t), 0.0f);
            EXPECT_NEAR(y(bi, 1, t), 0.8413447f, 1e-6f);
            EXPECT_NEAR(y(bi, 2, t), -0.1586553f, 1e-6f);
        }
}

// ---- glu and layer_scale --------------------------------------------------------------------

TEST(Glu, EachDimensionMatchesDirectComputation) {
    const auto x = random_tensor(4, 6, 8, -4.0f, 4.0f);
    // For each dimension the first half is the value and the second half the gate, so y = a ×
    // sigmoid(b), with b at the same position shifted by half the extent. The extents 4, 6 and 8
    // are all even.
    for (int dim = 0; dim < 3; ++dim) {
        const auto y = korvelcore::glu(x, dim);
        auto dims = x.dimensions();
        dims[dim] /= 2;
        ASSERT_EQ(y.dimensions(), dims);
        for (long i = 0; i < dims[0]; ++i)
            for (long j = 0; j < dims[1]; ++j)
                for (long k = 0; k < dims[2]; ++k) {
                    std::array<long, 3> gate{i, j, k};
                    gate[dim] += dims[dim];
                    const double expected = x(i, j, k) / (1.0 + std::exp(-double(x(gate[0], gate[1], gate[2]))));
                    ASSERT_NEAR(y(i, j, k), expected, 1e-6) << "dim " << dim;
                }
    }
}

// An extent of 0 is even and halves to 0, giving an empty result rather than an error.
TEST(Glu, EmptyExtentGivesEmptyResult) {
    Tensor<float, 3> x(1, 0, 3);
    const auto y = korvelcore::glu(x, 1);
    EXPECT_EQ(y.dimension(1), 0);
    EXPECT_EQ(y.size(), 0);
}

// gtest runs the call in a child process. An extent of 5 must end it with exit status 1 and
// exactly that message on stderr.
TEST(GluDeathTest, OddExtentExitsWithStatusOne) {
    const auto x = random_tensor(1, 5, 3);
    EXPECT_EXIT(korvelcore::glu(x, 1), ::testing::ExitedWithCode(1),
                "^Dimension size must be evenly divisible by 2\n$");
}

// In column-major (B, 5, 4) storage, i = b + B × (c + 5t), so (i / B) % 5 recovers channel c; with
// B = 3, index 7 gives (7 / 3) % 5 = 2. One multiply per value allows a tolerance of 0.
TEST(LayerScale, ScalesEveryChannel) {
    for (long B : {1, 3}) {
        const auto x = random_tensor(B, 5, 4);
        const auto s = random_vector(5, -2.0f, 2.0f);
        const auto y = korvelcore::layer_scale(x, s);
        Tensor<float, 3> expected(x.dimensions());
        for (long i = 0; i < x.size(); ++i)
            expected.data()[i] = x.data()[i] * s((i / B) % 5);
        expect_tensors_near(y, expected, 0.0f);
    }
}

// ---- common_encoder_layer -------------------------------------------------------------------

namespace {

// One random weight set for an encoder layer with C channels and feed-forward width ff. in_w
// stacks the query, key and value projections from rows 0, C and 2C, which is how the direct
// version reads them.
struct encoder_weights {
    Tensor<float, 1> norm_q_w, norm_q_b, norm_kv_w, norm_kv_b;
    MatrixXf in_w;
    VectorXf in_b;
    MatrixXf out_w;
    VectorXf out_b, gamma_1;
    Tensor<float, 1> norm_ff_w, norm_ff_b;
    MatrixXf l1_w;
    VectorXf l1_b;
    MatrixXf l2_w;
    VectorXf l2_b, gamma_2;
    Tensor<float, 1> norm_out_w, norm_out_b;

    encoder_weights(long C, long ff)
        : norm_q_w(random_vector(C, 0.5f, 1.5f)), norm_q_b(random_vector(C, -0.3f, 0.3f)),
          norm_kv_w(random_vector(C, 0.5f, 1.5f)), norm_kv_b(random_vector(C, -0.3f, 0.3f)),
          in_w(random_matrix(3 * C, C, 0.5f)), in_b(random_eigen_vector(3 * C, -0.2f, 0.2f)),
          out_w(random_matrix(C, C, 0.5f)), out_b(random_eigen_vector(C, -0.2f, 0.2f)),
          gamma_1(random_eigen_vector(C, 0.1f, 1.0f)), norm_ff_w(random_vector(C, 0.5f, 1.5f)),
          norm_ff_b(random_vector(C, -0.3f, 0.3f)), l1_w(random_matrix(ff, C, 0.5f)),
          l1_b(random_eigen_vector(ff, -0.2f, 0.2f)), l2_w(random_matrix(C, ff, 0.3f)),
          l2_b(random_eigen_vector(C, -0.2f, 0.2f)), gamma_2(random_eigen_vector(C, 0.1f, 1.0f)),
          norm_out_w(random_vector(C, 0.5f, 1.5f)), norm_out_b(random_vector(C, -0.3f, 0.3f)) {}

    // Passes every weight to common_encoder_layer with eps 1e-5. x is updated in place, and kv is
    // only read.
    void apply(Tensor<float, 3> &x, const Tensor<float, 3> &kv, int heads, bool self_attention) const {
        korvelcore::common_encoder_layer(x, kv, norm_q_w, norm_q_b, norm_kv_w, norm_kv_b, in_w, in_b, out_w, out_b,
                                         gamma_1, norm_ff_w, norm_ff_b, l1_w, l1_b, l2_w, l2_b, gamma_2, norm_out_w,
                                         norm_out_b, heads, 1e-5f, self_attention);
    }
};

// Layer norm of each token (row) over its channels, in double.
MatrixXd token_layer_norm(const MatrixXd &X, const Tensor<float, 1> &w, const Tensor<float, 1> &b) {
    MatrixXd Y(X.rows(), X.cols());
    for (long n = 0; n < X.rows(); ++n) {
        const auto m = set_moments(X.cols(), [&](long c) { return X(n, c); }, 1e-5f);
        for (long c = 0; c < X.cols(); ++c)
            Y(n, c) = (X(n, c) - m.mean) / m.stddev * w(c) + b(c);
    }
    return Y;
}

// Takes batch 0 only, as tokens by channels; every case here has batch 1.
MatrixXd as_tokens(const Tensor<float, 3> &t) {
    MatrixXd m(t.dimension(1), t.dimension(2));
    for (long n = 0; n < m.rows(); ++n)
        for (long c = 0; c < m.cols(); ++c)
            m(n, c) = t(0, n, c);
    return m;
}

// The layer written out token by token and head by head, in double.
Tensor<float, 3> direct_encoder_layer(const Tensor<float, 3> &x_in, const Tensor<float, 3> &kv_in,
                                      const encoder_weights &w, int heads, bool self_attention) {
    // First the queries are pre-normed and projected with the three blocks of in_w. Softmax
    // attention then runs per head, scaled by 1 / sqrt(hd), and the output projection is added
    // times gamma_1. A pre-normed GELU feed-forward follows, added times gamma_2. A closing norm
    // takes its statistics over all N × C values while its weights stay per channel.
    MatrixXd X = as_tokens(x_in);
    const long N = X.rows(), C = X.cols(), hd = C / heads;
    const MatrixXd Xq = token_layer_norm(X, w.norm_q_w, w.norm_q_b);
    // Self-attention reuses the normalised queries, so kv_in and the norm_kv weights play no part.
    const MatrixXd Xkv = self_attention ? Xq : token_layer_norm(as_tokens(kv_in), w.norm_kv_w, w.norm_kv_b);
    const long M = Xkv.rows();
    const MatrixXd Win = w.in_w.cast<double>();
    auto project = [&](const MatrixXd &in, long row0) {
        MatrixXd out(in.rows(), C);
        for (long n = 0; n < in.rows(); ++n)
            for (long j = 0; j < C; ++j)
                out(n, j) = in.row(n).dot(Win.row(row0 + j)) + w.in_b(row0 + j);
        return out;
    };
    const MatrixXd Q = project(Xq, 0), K = project(Xkv, C), V = project(Xkv, 2 * C);

    MatrixXd A(N, C);
    for (int h = 0; h < heads; ++h)
        for (long r = 0; r < N; ++r) {
            std::vector<double> p(M);
            // Subtracting the largest score before exp keeps every exponent at or below 0 without
            // changing the softmax.
            double max_score = -1e300, total = 0;
            for (long j = 0; j < M; ++j) {
                double s = 0;
                for (long d = 0; d < hd; ++d)
                    s += Q(r, h * hd + d) * K(j, h * hd + d);
                p[j] = s / std::sqrt(double(hd));
                max_score = std::max(max_score, p[j]);
            }
            for (long j = 0; j < M; ++j)
                total += (p[j] = std::exp(p[j] - max_score));
            for (long d = 0; d < hd; ++d) {
                double o = 0;
                for (long j = 0; j < M; ++j)
                    o += p[j] / total * V(j, h * hd + d);
                A(r, h * hd + d) = o;
            }
        }
    for (long n = 0; n < N; ++n)
        for (long c = 0; c < C; ++c)
            X(n, c) += (A.row(n).dot(w.out_w.row(c).cast<double>()) + w.out_b(c)) * w.gamma_1(c);

    const MatrixXd Xn = token_layer_norm(X, w.norm_ff_w, w.norm_ff_b);
    MatrixXd G(N, w.l1_w.rows());
    for (long n = 0; n < N; ++n)
        for (long j = 0; j < G.cols(); ++j)
            G(n, j) = gelu(Xn.row(n).dot(w.l1_w.row(j).cast<double>()) + w.l1_b(j));
    for (long n = 0; n < N; ++n)
        for (long c = 0; c < C; ++c)
            X(n, c) += (G.row(n).dot(w.l2_w.row(c).cast<double>()) + w.l2_b(c)) * w.gamma_2(c);

    // One mean and one deviation for the whole token set, not one per token.
    const auto m = set_moments(N * C, [&](long i) { return X.data()[i]; }, 1e-5f);
    Tensor<float, 3> y(1, N, C);
    for (long n = 0; n < N; ++n)
        for (long c = 0; c < C; ++c)
            y(0, n, c) = float((X(n, c) - m.mean) / m.stddev * w.norm_out_w(c) + w.norm_out_b(c));
    return y;
}

} // namespace

struct encoder_case {
    long N, N_kv, C, ff;
    int heads;
    bool self_attention;
};
void PrintTo(const encoder_case &c, std::ostream *os) {
    *os << (c.self_attention ? "self" : "cross") << " N " << c.N << " N' " << c.N_kv << " C " << c.C << " heads "
        << c.heads;
}

class EncoderLayer : public ::testing::TestWithParam<encoder_case> {};

TEST_P(EncoderLayer, MatchesDirectPerHeadAttention) {
    const auto p = GetParam();
    const encoder_weights w(p.C, p.ff);
    Tensor<float, 3> x = random_tensor(1, p.N, p.C);
    const Tensor<float, 3> kv = random_tensor(1, p.N_kv, p.C);
    const Tensor<float, 3> kv_before = kv;
    // The expected result is computed first because apply overwrites x. kv_before checks that the
    // cross input comes back untouched.
    const Tensor<float, 3> expected = direct_encoder_layer(x, kv, w, p.heads, p.self_attention);
    if (p.self_attention)
        w.apply(x, x, p.heads, true);
    else
        w.apply(x, kv, p.heads, false);
    expect_tensors_near(x, expected, 5e-5f);
    expect_tensors_near(kv, kv_before, 0.0f);
}

// hd 4 divides scores by 2; hd 6 by an irrational square root; one head spans all channels;
// more than 256 queries span several query tiles, the last one partial.
INSTANTIATE_TEST_SUITE_P(Shapes, EncoderLayer,
                         ::testing::Values(encoder_case{5, 5, 8, 16, 2, true}, encoder_case{5, 3, 8, 16, 2, false},
                                           encoder_case{3, 5, 8, 16, 2, false}, encoder_case{5, 1, 8, 16, 2, false},
                                           encoder_case{4, 4, 8, 12, 1, true}, encoder_case{7, 4, 48, 64, 8, false},
                                           encoder_case{9, 9, 48, 64, 8, true}, encoder_case{600, 7, 16, 32, 2, false},
                                           encoder_case{260, 260, 16, 32, 2, true}));

// With the kv norm copied from the query norm, cross-attention to a copy of x0 sees the same keys
// and values as self-attention.
TEST(EncoderLayer, CrossAttentionToItselfEqualsSelfAttention) {
    encoder_weights w(8, 16);
    w.norm_kv_w = w.norm_q_w;
    w.norm_kv_b = w.norm_q_b;
    const Tensor<float, 3> x0 = random_tensor(1, 5, 8);
    Tensor<float, 3> self = x0, cross = x0;
    w.apply(self, self, 2, true);
    w.apply(cross, x0, 2, false);
    expect_tensors_near(cross, self, 1e-6f);
}

TEST(EncoderLayer, SingleKeyGivesTheValueRowWhateverTheQueries) {
    encoder_weights w(8, 16);
    const Tensor<float, 3> x0 = random_tensor(1, 5, 8), kv = random_tensor(1, 1, 8);
    Tensor<float, 3> a = x0, b = x0;
    w.apply(a, kv, 2, false);
    // With a single key the softmax weight is 1 whatever the score, so new query rows of in_w (the
    // first 8) and their biases cannot change the output.
    w.in_w.topRows(8) = random_matrix(8, 8, 3.0f); // queries only shape the scores
    w.in_b.head(8) = random_eigen_vector(8, -3.0f, 3.0f);
    w.apply(b, kv, 2, false);
    expect_tensors_near(a, b, 1e-6f);
}

// Zero gamma_1 and gamma_2 make both residual additions zero, so the output is the closing norm of
// the input, with statistics over all 48 values.
TEST(EncoderLayer, ZeroLayerScalesLeaveOnlyTheClosingNorm) {
    encoder_weights w(8, 16);
    w.gamma_1.setZero();
    w.gamma_2.setZero();
    Tensor<float, 3> x = random_tensor(1, 6, 8);
    const MatrixXd X = as_tokens(x);
    const auto m = set_moments(X.size(), [&](long i) { return X.data()[i]; }, 1e-5f);
    Tensor<float, 3> expected(1, 6, 8);
    for (long n = 0; n < 6; ++n)
        for (long c = 0; c < 8; ++c)
            expected(0, n, c) = float((X(n, c) - m.mean) / m.stddev * w.norm_out_w(c) + w.norm_out_b(c));
    w.apply(x, x, 2, true);
    expect_tensors_near(x, expected, 2e-6f);
}

// ---- apply_dconv ----------------------------------------------------------------------------

namespace {

// Runs two residual steps, s = 0 and s = 1. In each, the first convolution gets s + 1 for both
// extra arguments, and step 1 then crops time to crop_length. After that come a GELU group norm, a
// pointwise convolution, a group norm, a gate over the 2C channels, the layer scale and the
// residual add. With crop one short, 9 to 8, the result is one step shorter.
Tensor<float, 3> direct_dconv(const korvelcore::korvel_model &m, Tensor<float, 3> x, int branch, int side, int level,
                              int crop_length) {
    Tensor<float, 3> residual = x;
    const long B = x.dimension(0), C = x.dimension(1);
    for (int s = 0; s < 2; ++s) {
        // Picks the weight for this branch, side, level and step from the model's nested arrays.
        auto at = [&](const auto &array) -> const auto & { return array[branch][side][level][s]; };
        Tensor<float, 3> h = direct_conv1d(x, at(m.dconv_conv1_weight), at(m.dconv_conv1_bias), s + 1, s + 1);
        if (s == 1) {
            Tensor<float, 3> cropped = h.slice(Eigen::array<long, 3>{0, 0, 0},
                                               Eigen::array<long, 3>{B, h.dimension(1), crop_length});
            h = cropped;
        }
        h = direct_group_norm(h, at(m.dconv_norm1_weight), at(m.dconv_norm1_bias), 1, 1e-5f, true);
        h = direct_conv1d(h, at(m.dconv_conv2_weight), at(m.dconv_conv2_bias), 0, 1);
        h = direct_group_norm(h, at(m.dconv_norm2_weight), at(m.dconv_norm2_bias), 1, 1e-5f, false);
        const long T = h.dimension(2);
        Tensor<float, 3> y(B, C, T);
        for (long bi = 0; bi < B; ++bi)
            for (long c = 0; c < C; ++c)
                for (long t = 0; t < T; ++t) {
                    // h has 2C channels: channel c is the value and c + C its gate.
                    const double gated = h(bi, c, t) / (1.0 + std::exp(-double(h(bi, c + C, t))));
                    y(bi, c, t) = float(gated * at(m.dconv_scale)(c) + residual(bi, c, t));
                }
        x = y;
        // The second step's residual is the first step's output. After a crop, only its first
        // crop_length positions are read.
        residual = y;
    }
    return x;
}

// Random weights in every residual branch of one level, so that a wrong index is visible.
void randomise_dconv_level(korvelcore::korvel_model &m, int level) {
    // Fills both branches and both sides of the level, so a wrong branch or side index reads
    // different weights.
    for (int branch = 0; branch < 2; ++branch)
        for (int side = 0; side < 2; ++side)
            for (int s = 0; s < 2; ++s) {
                auto fill = [](auto &t, float lo, float hi) {
                    for (long i = 0; i < t.size(); ++i)
                        t.data()[i] = uniform(lo, hi);
                };
                fill(m.dconv_conv1_weight[branch][side][level][s], -0.3f, 0.3f);
                fill(m.dconv_conv1_bias[branch][side][level][s], -0.2f, 0.2f);
                fill(m.dconv_norm1_weight[branch][side][level][s], 0.5f, 1.5f);
                fill(m.dconv_norm1_bias[branch][side][level][s], -0.5f, 0.5f);
                fill(m.dconv_conv2_weight[branch][side][level][s], -0.5f, 0.5f);
                fill(m.dconv_conv2_bias[branch][side][level][s], -0.2f, 0.2f);
                fill(m.dconv_norm2_weight[branch][side][level][s], 0.5f, 1.5f);
                fill(m.dconv_norm2_bias[branch][side][level][s], -0.5f, 0.5f);
                fill(m.dconv_scale[branch][side][level][s], -1.0f, 1.0f);
            }
}

// Randomised on first use and then shared by every Dconv case, so all cases see the same weights
// and draw from rng only once.
const korvelcore::korvel_model &dconv_model() {
    static korvelcore::korvel_model model;
    static bool ready = false;
    if (!ready) {
        for (int level = 0; level < 4; ++level)
            randomise_dconv_level(model, level);
        ready = true;
    }
    return model;
}

} // namespace

struct dconv_case {
    // Channels follow 48 << level, so level 3 has 384. crop is the length the second step keeps.
    int branch, side, level;
    long B, T;
    int crop;
};
void PrintTo(const dconv_case &c, std::ostream *os) {
    *os << "branch " << c.branch << " side " << c.side << " level " << c.level << " (" << c.B << ", "
        << (48 << c.level) << ", " << c.T << ") crop " << c.crop;
}

class Dconv : public ::testing::TestWithParam<dconv_case> {};

TEST_P(Dconv, MatchesDirectComputation) {
    const auto p = GetParam();
    const auto &model = dconv_model();
    Tensor<float, 3> x = random_tensor(p.B, 48 << p.level, p.T);
    const Tensor<float, 3> expected = direct_dconv(model, x, p.branch, p.side, p.level, p.crop);
    // apply_dconv rewrites x in place. The dimension check in expect_tensors_near shows that it
    // also takes on the cropped length.
    korvelcore::apply_dconv(model, x, p.branch, p.side, p.level, p.crop);
    expect_tensors_near(x, expected, 1e-4f);
}

// Batch 1 (time branch), a few rows and more rows than the convolutions' batch-first threshold;
// every level, side and branch; a crop one step short of the length.
INSTANTIATE_TEST_SUITE_P(Levels, Dconv,
                         ::testing::Values(dconv_case{1, 0, 0, 1, 40, 40}, dconv_case{0, 0, 0, 3, 11, 11},
                                           dconv_case{0, 1, 0, 70, 6, 6}, dconv_case{1, 1, 1, 1, 9, 8},
                                           dconv_case{0, 0, 1, 4, 7, 6}, dconv_case{1, 0, 2, 2, 5, 5},
                                           dconv_case{0, 1, 3, 2, 4, 4}, dconv_case{1, 1, 3, 1, 6, 5}));

// A fresh model with random weights at level 1. Zeroing both scales of branch 0, side 1 makes each
// gated term 0, so the block must return x0 exactly, and crop 10 equals the length.
TEST(Dconv, ZeroLayerScaleReturnsTheInput) {
    korvelcore::korvel_model model;
    randomise_dconv_level(model, 1);
    model.dconv_scale[0][1][1][0].setZero();
    model.dconv_scale[0][1][1][1].setZero();
    const Tensor<float, 3> x0 = random_tensor(3, 96, 10);
    Tensor<float, 3> x = x0;
    korvelcore::apply_dconv(model, x, 0, 1, 1, 10);
    expect_tensors_near(x, x0, 0.0f);
}

// The first dimension holds frequency rows, so running one row alone must equal that row inside
// the batch. F = 5 and F = 70 sit on either side of the batch-first threshold used by the
// parameterised cases.
TEST(Dconv, FrequencyRowsNeverMix) {
    const auto &model = dconv_model();
    for (long F : {5L, 70L}) {
        Tensor<float, 3> x = random_tensor(F, 48, 12);
        const Tensor<float, 3> x0 = x;
        korvelcore::apply_dconv(model, x, 0, 0, 0, 12);
        for (long f : {0L, F / 2, F - 1}) {
            Tensor<float, 3> row = x0.slice(Eigen::array<long, 3>{f, 0, 0}, Eigen::array<long, 3>{1, 48, 12});
            korvelcore::apply_dconv(model, row, 0, 0, 0, 12);
            const Tensor<float, 3> in_batch =
                x.slice(Eigen::array<long, 3>{f, 0, 0}, Eigen::array<long, 3>{1, 48, 12});
            expect_tensors_near(row, in_batch, 1e-5f);
        }
    }
}
