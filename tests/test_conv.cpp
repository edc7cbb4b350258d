/*
 * Checks the korvelcore convolution kernels against plain nested loops written straight from the
 * definitions: forward 1-D and 2-D, transposed, their fused-GELU forms, the im2col patch builders
 * and erf_float. Each run_* helper draws random inputs and calls a kernel with its compile-time
 * geometry. It then hands input, weights, bias and result to a check_* reference, which first
 * asserts the output shape and then recomputes every output in double. All random draws come from
 * one shared seeded generator, so the values a test sees depend on the order in which tensors are
 * drawn. Tolerances scale with the summed magnitude of the terms, not with the result.
 */
#include "conv/conv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using Eigen::Index;
using Eigen::Tensor;

namespace {

// Seeded once and shared by every random_tensor call, so adding or reordering a draw changes every
// later input.
std::mt19937 rng(1234);

template <int N>
Tensor<float, N> random_tensor(const Eigen::array<Index, N>& dims) {
    Tensor<float, N> t(dims);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Writes through the raw buffer, so values land in Eigen's storage order, not in index order.
    for (Index i = 0; i < t.size(); ++i) t.data()[i] = u(rng);
    return t;
}

// 0.70710677 is 1/sqrt(2) in single precision, giving the exact erf form of GELU, evaluated in
// float like the kernels.
float ref_gelu(float v) { return (std::erf(v * 0.70710677f) + 1.0f) * (v * 0.5f); }

// Output positions of a forward convolution, rounding up.
int ref_extent(int n, int k, int s, int p, int d) {
    // Computed in double and rounded up. Example: n = 21499, k = 8, s = 4, p = 2, d = 1 gives
    // ceil(21495 / 4) + 1 = 5375, where floor would give 5374. A negative numerator rounds towards
    // zero, so n = 1 gives ceil(-0.75) + 1 = 1.
    return static_cast<int>(std::ceil(double(n + 2 * p - d * (k - 1) - 1) / s)) + 1;
}

// A value computed in double with the magnitude of its terms, for a rounding-aware comparison.
struct ref_value {
    double sum = 0, scale = 0;
    // scale accumulates the magnitude of every term, so the tolerance stays meaningful when large
    // terms cancel to a small sum.
    void add(double v) { sum += v, scale += std::fabs(v); }
};

void expect_close(float got, const ref_value& r, bool gelu, const std::string& where) {
    // GELU is applied after the sum is rounded to float, the precision the fused kernels work in.
    const float want = gelu ? ref_gelu(float(r.sum)) : float(r.sum);
    // The absolute 1e-6 keeps a floor when every term is tiny. As an ASSERT inside a helper, a
    // failure ends only this call, and the caller's loop goes on to the next position.
    ASSERT_NEAR(got, want, 1e-5 * r.scale + 1e-6) << where;
}

// Direct loops over the definitions.

struct geom2d {
    // Same order as conv2d's template arguments from KH on.
    int kh, kw, sh, sw, ph, pw, dh, dw;
};

// Layouts are x (C, H, W), w (O, C, KH, KW), b (O) and y (O, OH, OW).
void check_conv2d(const Tensor<float, 3>& x, const Tensor<float, 4>& w, const Tensor<float, 1>& b,
                  const geom2d& g, bool gelu, const Tensor<float, 3>& y, const std::string& what) {
    const int C = x.dimension(0), H = x.dimension(1), W = x.dimension(2), O = w.dimension(0);
    const int oh_n = ref_extent(H, g.kh, g.sh, g.ph, g.dh), ow_n = ref_extent(W, g.kw, g.sw, g.pw, g.dw);
    // The shape is asserted before the loops, so a wrongly sized y ends the check instead of being
    // indexed out of range.
    ASSERT_EQ(y.dimension(0), O) << what;
    ASSERT_EQ(y.dimension(1), oh_n) << what;
    ASSERT_EQ(y.dimension(2), ow_n) << what;
    for (int o = 0; o < O; ++o)
        for (int oh = 0; oh < oh_n; ++oh)
            for (int ow = 0; ow < ow_n; ++ow) {
                ref_value r;
                r.add(b(o));
                for (int c = 0; c < C; ++c)
                    for (int kh = 0; kh < g.kh; ++kh)
                        for (int kw = 0; kw < g.kw; ++kw) {
                            // Positions that fall into the padding are skipped, which matches zero
                            // padding.
                            const int ih = oh * g.sh - g.ph + kh * g.dh, iw = ow * g.sw - g.pw + kw * g.dw;
                            if (ih >= 0 && ih < H && iw >= 0 && iw < W)
                                r.add(double(w(o, c, kh, kw)) * x(c, ih, iw));
                        }
                expect_close(y(o, oh, ow), r, gelu,
                             what + " at " + std::to_string(o) + "," + std::to_string(oh) + "," + std::to_string(ow));
            }
}

void check_conv1d(const Tensor<float, 3>& x, const Tensor<float, 3>& w, const Tensor<float, 1>& b,
                  int k, int s, int p, int d, bool gelu, const Tensor<float, 3>& y, const std::string& what) {
    // Batched layout x (B, C, L), w (O, C, K), y (B, O, L_out); every batch item shares the
    // weights and bias.
    const int B = x.dimension(0), C = x.dimension(1), L = x.dimension(2), O = w.dimension(0);
    const int l_n = ref_extent(L, k, s, p, d);
    ASSERT_EQ(y.dimension(0), B) << what;
    ASSERT_EQ(y.dimension(1), O) << what;
    ASSERT_EQ(y.dimension(2), l_n) << what;
    for (int bb = 0; bb < B; ++bb)
        for (int o = 0; o < O; ++o)
            for (int l = 0; l < l_n; ++l) {
                ref_value r;
                r.add(b(o));
                for (int c = 0; c < C; ++c)
                    for (int t = 0; t < k; ++t) {
                        // Example: l = 0, s = 4, p = 2, d = 1 reads i = -2 to 5 for t = 0 to 7,
                        // and the first two taps fall outside.
                        const int i = l * s - p + t * d;
                        if (i >= 0 && i < L) r.add(double(w(o, c, t)) * x(bb, c, i));
                    }
                expect_close(y(bb, o, l), r, gelu,
                             what + " at " + std::to_string(bb) + "," + std::to_string(o) + "," + std::to_string(l));
            }
}

// Transposed along dim 1: y(co, ih * s + kh, iw) gathers x(ci, ih, iw) w(ci, co, kh).
void check_conv_tr(const Tensor<float, 3>& x, const Tensor<float, 3>& w, const Tensor<float, 1>& b,
                   int s, bool gelu, const Tensor<float, 3>& y, const std::string& what) {
    const int C = x.dimension(0), H = x.dimension(1), W = x.dimension(2);
    // Each of the H input rows spreads K taps starting at row h * s, so the output has (H - 1) * s
    // + K rows. With H = 0, K = 8, s = 4 that gives 4 rows, each holding the bias alone. w is laid
    // out (C_in, C_out, K).
    const int O = w.dimension(1), K = w.dimension(2), oh_n = (H - 1) * s + K;
    ASSERT_EQ(y.dimension(0), O) << what;
    ASSERT_EQ(y.dimension(1), oh_n) << what;
    ASSERT_EQ(y.dimension(2), W) << what;
    for (int o = 0; o < O; ++o)
        for (int oh = 0; oh < oh_n; ++oh)
            for (int iw = 0; iw < W; ++iw) {
                ref_value r;
                r.add(b(o));
                for (int c = 0; c < C; ++c)
                    for (int kh = 0; kh < K; ++kh)
                        if ((oh - kh) % s == 0 && oh >= kh && (oh - kh) / s < H)
                            r.add(double(w(c, o, kh)) * x(c, (oh - kh) / s, iw));
                expect_close(y(o, oh, iw), r, gelu,
                             what + " at " + std::to_string(o) + "," + std::to_string(oh) + "," + std::to_string(iw));
            }
}

// Failure label, for example "conv1d 3 5 8 4 2 1 1 16".
std::string shape_name(const char* kind, std::initializer_list<Index> dims) {
    std::string s = kind;
    for (Index d : dims) s += " " + std::to_string(d);
    return s;
}

template <int Ci, int Co, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
void run_conv2d(int H, int W) {
    const auto x = random_tensor<3>({Ci, H, W});
    const auto w = random_tensor<4>({Co, Ci, KH, KW});
    const auto b = random_tensor<1>({Co});
    const geom2d g{KH, KW, SH, SW, PH, PW, DH, DW};
    const std::string what = shape_name("conv2d", {Ci, Co, KH, KW, SH, SW, PH, PW, DH, DW, H, W});
    // Both kernels see the same x, w and b, so the plain and fused results differ only by the
    // activation.
    check_conv2d(x, w, b, g, false, korvelcore::conv2d<Ci, Co, KH, KW, SH, SW, PH, PW, DH, DW>(x, w, b), what);
    check_conv2d(x, w, b, g, true,
                 korvelcore::conv2d_fused_gelu<Ci, Co, KH, KW, SH, SW, PH, PW, DH, DW>(x, w, b), what + " gelu");
}

template <int Ci, int Co, int K, int S, int P, int D>
void run_conv1d(int B, int L) {
    const auto x = random_tensor<3>({B, Ci, L});
    const auto w = random_tensor<3>({Co, Ci, K});
    const auto b = random_tensor<1>({Co});
    const std::string what = shape_name("conv1d", {Ci, Co, K, S, P, D, B, L});
    check_conv1d(x, w, b, K, S, P, D, false, korvelcore::conv1d<Ci, Co, K, S, P, D>(x, w, b), what);
    check_conv1d(x, w, b, K, S, P, D, true, korvelcore::conv1d_fused_gelu<Ci, Co, K, S, P, D>(x, w, b),
                 what + " gelu");
}

template <int Ci, int Co, int K, int S>
void run_conv2d_tr(int H, int W) {
    const auto x = random_tensor<3>({Ci, H, W});
    const auto w = random_tensor<4>({Ci, Co, K, 1});
    const auto b = random_tensor<1>({Co});
    // Dropping a trailing axis of size 1 keeps every element's linear position, so w3(c, o, k)
    // equals w(c, o, k, 0).
    const Tensor<float, 3> w3 = w.reshape(Eigen::array<Index, 3>{Ci, Co, K});
    const std::string what = shape_name("conv2d_tr", {Ci, Co, K, S, H, W});
    // Width taps and width stride are 1, so only the height axis is transposed and the width
    // passes through unchanged, as check_conv_tr expects.
    check_conv_tr(x, w3, b, S, false, korvelcore::conv2d_tr<Ci, Co, K, 1, S, 1, 0, 0, 1, 1>(x, w, b), what);
    check_conv_tr(x, w3, b, S, true, korvelcore::conv2d_tr_fused_gelu<Ci, Co, K, 1, S, 1, 0, 0, 1, 1>(x, w, b),
                  what + " gelu");
}

template <int Ci, int Co, int K, int S>
void run_conv1d_tr(int B, int L) {
    const auto x = random_tensor<3>({B, Ci, L});
    const auto w = random_tensor<3>({Ci, Co, K});
    const auto b = random_tensor<1>({Co});
    // Each batch item is its own width column of the two-dimensional form.
    const Tensor<float, 3> xs = x.shuffle(Eigen::array<int, 3>{1, 2, 0}); // (Ci, L, B)
    const std::string what = shape_name("conv1d_tr", {Ci, Co, K, S, B, L});
    for (bool gelu : {false, true}) {
        const Tensor<float, 3> y = gelu ? korvelcore::conv1d_tr_fused_gelu<Ci, Co, K, S, 0, 1>(x, w, b)
                                        : korvelcore::conv1d_tr<Ci, Co, K, S, 0, 1>(x, w, b);
        ASSERT_EQ(y.dimension(0), B);
        // Moves y from (B, Co, L_out) to (Co, L_out, B), matching xs, so each batch item becomes
        // one width column for the reference.
        const Tensor<float, 3> ys = y.shuffle(Eigen::array<int, 3>{1, 2, 0}); // (Co, L_out, B)
        check_conv_tr(xs, w, b, S, gelu, ys, what + (gelu ? " gelu" : ""));
    }
}

} // namespace

// Every forward geometry of the network, lengths that do and do not divide by the stride,
// single-position inputs, and products long enough to run in several chunks. B = 1 runs the
// channels-first path, small B moves the batch last, B >= 16 keeps it first.
TEST(Conv1d, MatchesDirectLoop) {
    for (int B : {1, 3, 16, 70}) {
        // With K = 8, S = 4, P = 2, L = 16 gives ceil(12 / 4) + 1 = 4 positions and L = 17 gives
        // ceil(13 / 4) + 1 = 5.
        for (int L : {16, 17, 18, 19, 1, 4, 5}) run_conv1d<3, 5, 8, 4, 2, 1>(B, L);
        for (int L : {1, 2, 9}) run_conv1d<4, 6, 3, 1, 1, 1>(B, L);
        for (int L : {1, 2, 3, 9}) run_conv1d<4, 6, 3, 1, 2, 2>(B, L);
        for (int L : {1, 7}) run_conv1d<5, 7, 1, 1, 0, 1>(B, L);
        // With a single tap, the dilation never multiplies a non-zero offset, so dilation 0 must
        // agree with the reference just as dilation 1 does.
        for (int L : {1, 7}) run_conv1d<5, 7, 1, 1, 0, 0>(B, L);
        for (int L : {7, 8, 2}) run_conv1d<3, 4, 4, 2, 1, 1>(B, L);
    }
    // Single long runs with B = 1, 2 and 5, each at a length in the tens of thousands.
    run_conv1d<2, 48, 8, 4, 2, 1>(1, 80001);
    run_conv1d<6, 9, 3, 1, 2, 2>(1, 30001);
    run_conv1d<3, 5, 1, 1, 0, 1>(2, 50001);
    run_conv1d<3, 5, 3, 1, 1, 1>(5, 20003);
}

TEST(Conv2d, MatchesDirectLoop) {
    for (int H : {1, 2, 7})
        for (int W : {1, 2, 6}) run_conv2d<3, 4, 3, 3, 1, 1, 1, 1, 1, 1>(H, W);
    run_conv2d<5, 3, 8, 1, 4, 1, 0, 0, 1, 1>(8, 6);
    run_conv2d<5, 3, 8, 1, 4, 1, 2, 0, 1, 1>(17, 3);
    run_conv2d<4, 6, 4, 1, 2, 1, 1, 0, 1, 1>(7, 2);
    run_conv2d<6, 5, 1, 1, 1, 1, 0, 0, 1, 1>(4, 3);
    // DH = 0 with KH = 1, as in the one-dimensional case.
    run_conv2d<6, 5, 1, 1, 1, 1, 0, 0, 0, 1>(4, 3);
    run_conv2d<4, 6, 3, 1, 1, 1, 2, 0, 2, 1>(9, 4);
    run_conv2d<3, 4, 2, 3, 2, 1, 1, 2, 1, 2>(9, 7); // taps, strides and dilations on both axes
    run_conv2d<3, 4, 3, 3, 1, 1, 1, 1, 1, 1>(300, 40);
}

// An empty input (H or L = 0) still has KH - SH output rows, each holding only the bias.
TEST(ConvTransposed, MatchesDirectLoop) {
    for (int H : {0, 1, 2, 9})
        for (int W : {1, 3}) {
            // Both geometries have K = 2 S, so away from the edges every output row takes two
            // taps.
            run_conv2d_tr<3, 5, 8, 4>(H, W);
            run_conv2d_tr<4, 3, 4, 2>(H, W);
        }
    run_conv2d_tr<3, 5, 8, 4>(700, 11);
    run_conv2d_tr<3, 5, 8, 4>(9000, 1);
    for (int B : {1, 3}) {
        for (int L : {0, 1, 2, 10}) {
            run_conv1d_tr<3, 5, 8, 4>(B, L);
            run_conv1d_tr<5, 4, 4, 2>(B, L);
        }
    }
    run_conv1d_tr<3, 2, 8, 4>(1, 20001);
}

// The patch matrices in their documented layout: multiplied by the weights as a
// (C_out, C_in * KH * KW) matrix, they give the convolution.
TEST(Im2col, ProductWithWeightsIsTheConvolution) {
    const auto x = random_tensor<3>({3, 9, 7});
    const auto w = random_tensor<4>({4, 3, 3, 2});
    Tensor<float, 1> b(4);
    b.setZero();
    // Here KH = 3, KW = 2, SH = 2, SW = 1, PH = PW = 1, DH = DW = 2, the same geometry that is
    // passed to check_conv2d below.
    const Eigen::MatrixXf m = korvelcore::im2col<3, 2, 2, 1, 1, 1, 2, 2>(x);
    // oh_n = ceil(6 / 2) + 1 = 4 and ow_n = ceil(6 / 1) + 1 = 7, so m needs 28 rows, one per
    // output position in row-major order, and 18 columns.
    const int oh_n = ref_extent(9, 3, 2, 1, 2), ow_n = ref_extent(7, 2, 1, 1, 2);
    ASSERT_EQ(m.rows(), oh_n * ow_n);
    ASSERT_EQ(m.cols(), 3 * 3 * 2);
    Eigen::MatrixXf wm(4, 18);
    for (int o = 0; o < 4; ++o)
        for (int c = 0; c < 3; ++c)
            for (int kh = 0; kh < 3; ++kh)
                for (int kw = 0; kw < 2; ++kw) wm(o, (c * 3 + kh) * 2 + kw) = w(o, c, kh, kw);
    // The bias is zero, so this product alone must equal the convolution; row oh * ow_n + ow of p
    // holds that position for every output channel.
    const Eigen::MatrixXf p = m * wm.transpose();
    Tensor<float, 3> y(4, oh_n, ow_n);
    for (int o = 0; o < 4; ++o)
        for (int oh = 0; oh < oh_n; ++oh)
            for (int ow = 0; ow < ow_n; ++ow) y(o, oh, ow) = p(oh * ow_n + ow, o);
    check_conv2d(x, w, b, {3, 2, 2, 1, 1, 1, 2, 2}, false, y, "im2col");
}

TEST(Im2col, OneTapIsTheInputWithChannelsLast) {
    const auto x = random_tensor<3>({5, 4, 3});
    // A single tap with stride 1 and no padding is a pure rearrangement, so with dilation 1 or 0
    // the copy must be exact.
    for (const Eigen::MatrixXf& m : {korvelcore::im2col<1, 1, 1, 1, 0, 0, 1, 1>(x),
                                     korvelcore::im2col<1, 1, 1, 1, 0, 0, 0, 1>(x)}) {
        ASSERT_EQ(m.rows(), 12);
        ASSERT_EQ(m.cols(), 5);
        for (int h = 0; h < 4; ++h)
            for (int w = 0; w < 3; ++w)
                for (int c = 0; c < 5; ++c) EXPECT_EQ(m(h * 3 + w, c), x(c, h, w));
    }
}

TEST(Im2colTransposed, ProductWithWeightsIsTheTransposedConvolution) {
    const auto x = random_tensor<3>({3, 5, 2});
    const auto w = random_tensor<3>({3, 4, 8});
    Tensor<float, 1> b(4);
    b.setZero();
    const Eigen::MatrixXf m = korvelcore::im2col_transposed<8, 1, 4, 1, 0, 0, 1, 1>(x);
    // (5 - 1) * 4 + 8 = 24 output rows, each repeated for the 2 columns; the 3 * 8 columns are
    // indexed c * 8 + kh.
    const int oh_n = 4 * 5 + 4;
    ASSERT_EQ(m.rows(), oh_n * 2);
    ASSERT_EQ(m.cols(), 3 * 8);
    // Rows 0-3 and the last four carry one input row per channel, the others two.
    for (int oh = 0; oh < oh_n; ++oh) {
        const int nonzero = (m.row(oh * 2).array() != 0.0f).count();
        // Only column 0 of each output row is counted. For oh < 4 only tap kh = oh reaches an
        // input row. From 20 on only kh = oh % 4 + 4 does, because (oh - kh) / 4 must stay below
        // 5. In between both taps do.
        EXPECT_EQ(nonzero, (oh < 4 || oh >= oh_n - 4) ? 3 : 6) << oh;
    }
    Eigen::MatrixXf wm(4, 24);
    for (int o = 0; o < 4; ++o)
        for (int c = 0; c < 3; ++c)
            for (int kh = 0; kh < 8; ++kh) wm(o, c * 8 + kh) = w(c, o, kh);
    const Eigen::MatrixXf p = m * wm.transpose();
    Tensor<float, 3> y(4, oh_n, 2);
    for (int o = 0; o < 4; ++o)
        for (int oh = 0; oh < oh_n; ++oh)
            for (int iw = 0; iw < 2; ++iw) y(o, oh, iw) = p(oh * 2 + iw, o);
    check_conv_tr(x, w, b, 4, false, y, "im2col_transposed");
}

// Output lengths along the network's path, at their real sizes: rounding down would lose a
// position from 85995, 21499 and 5375.
TEST(ConvLengths, NetworkPath) {
    // Only output lengths are checked, so all inputs and weights are zero.
    const auto zeros = [](Index d0, Index d1, Index d2) {
        Tensor<float, 3> t(d0, d1, d2);
        t.setZero();
        return t;
    };
    const Tensor<float, 3> w8 = zeros(1, 1, 8), w4 = zeros(1, 1, 4);
    Tensor<float, 4> w8x1(1, 1, 8, 1);
    w8x1.setZero();
    Tensor<float, 1> b(1);
    b.setZero();
    struct { int in, out; } k8s4p2[] = {{343980, 85995}, {85995, 21499}, {21499, 5375}, {5375, 1344},
                                        {2048, 512},     {512, 128},     {128, 32},     {32, 8},
                                        {1, 1},          {4, 1},         {5, 2}};
    for (auto c : k8s4p2) {
        const Tensor<float, 3> x = zeros(1, 1, c.in);
        // Example: ceil(85991 / 4) + 1 = 21499. The fused form must give the same length.
        EXPECT_EQ((korvelcore::conv1d<1, 1, 8, 4, 2, 1>(x, w8, b).dimension(2)), c.out) << c.in;
        EXPECT_EQ((korvelcore::conv1d_fused_gelu<1, 1, 8, 4, 2, 1>(x, w8, b).dimension(2)), c.out) << c.in;
    }
    // ceil(334 / 2) + 1 = 168.
    EXPECT_EQ((korvelcore::conv1d<1, 1, 4, 2, 1, 1>(zeros(1, 1, 336), w4, b).dimension(2)), 168);
    // 8 rows with 8 taps at stride 4 and no padding leave exactly one output row.
    EXPECT_EQ((korvelcore::conv2d<1, 1, 8, 1, 4, 1, 0, 0, 1, 1>(zeros(1, 8, 336), w8x1, b).dimension(1)), 1);
    // Transposed lengths are (L - 1) * 4 + 8; for example 85995 gives 343984, four more than the
    // 343980 the forward path started from.
    struct { int in, out; } tr8[] = {{85995, 343984}, {21499, 86000}, {5375, 21504}, {1344, 5380}, {8, 36}, {1, 8}};
    for (auto c : tr8)
        EXPECT_EQ((korvelcore::conv1d_tr<1, 1, 8, 4, 0, 1>(zeros(1, 1, c.in), w8, b).dimension(2)), c.out) << c.in;
    // (168 - 1) * 2 + 4 = 338.
    EXPECT_EQ((korvelcore::conv1d_tr<1, 1, 4, 2, 0, 1>(zeros(1, 1, 168), w4, b).dimension(2)), 338);
}

// The fused forms apply (erf(v / sqrt 2) + 1) v / 2 after the bias: an identity 1x1 kernel
// with bias 0 maps v to gelu(v), and zero weights give gelu(b).
TEST(ConvGelu, ExactErfAfterBias) {
    const float vs[] = {0.0f, 1e-3f, -0.5f, 0.5f, 1.0f, -1.0f, 3.0f, -3.0f, 10.0f, -10.0f, -5.5f, 6.0f};
    constexpr int n = 12;
    Tensor<float, 3> x(1, 1, n);
    for (int i = 0; i < n; ++i) x(0, 0, i) = vs[i];
    Tensor<float, 3> w(1, 1, 1);
    w.setConstant(1.0f);
    Tensor<float, 1> b(1);
    b.setZero();
    const Tensor<float, 3> y = korvelcore::conv1d_fused_gelu<1, 1, 1, 1, 0, 1>(x, w, b);
    // The tolerance of 1e-7 scaled by 1 + |v| is close to the float rounding of the result.
    for (int i = 0; i < n; ++i) EXPECT_NEAR(y(0, 0, i), ref_gelu(vs[i]), 1e-7f * (1.0f + std::fabs(vs[i]))) << vs[i];
    // gelu(0) is exactly 0, and at v = 10 erf rounds to 1 in float, so the result must be exactly
    // 10.
    EXPECT_EQ(y(0, 0, 0), 0.0f);
    EXPECT_EQ(y(0, 0, 8), 10.0f);
    // At -10 erf rounds to -1 and the product is -0.0; EXPECT_EQ treats +0.0 as equal too, so only
    // the value is checked, not the sign.
    EXPECT_EQ(y(0, 0, 9), -0.0f);

    w.setZero();
    b(0) = 0.75f;
    const Tensor<float, 3> z = korvelcore::conv1d_fused_gelu<1, 1, 1, 1, 0, 1>(x, w, b);
    // With zero weights every position sees only the bias.
    for (int i = 0; i < n; ++i) EXPECT_NEAR(z(0, 0, i), ref_gelu(0.75f), 1e-7f);
    Tensor<float, 4> wz(1, 1, 8, 1);
    wz.setZero();
    // The same values, laid out as a (1, 12, 1) input with zero weights, give (12 - 1) * 4 + 8 =
    // 52 rows of bias only.
    const Tensor<float, 3> t = korvelcore::conv2d_tr_fused_gelu<1, 1, 8, 1, 4, 1, 0, 0, 1, 1>(
        Tensor<float, 3>(x.reshape(Eigen::array<Index, 3>{1, n, 1})), wz, b);
    // An exact comparison, so the transposed path must turn the bias into the same float bit for
    // bit as the 1-D path.
    for (Index i = 0; i < t.size(); ++i) EXPECT_EQ(t.data()[i], z(0, 0, 0));
}

// A non-finite activation must not come out as a number.
TEST(ConvGelu, NanStaysNan) {
    Tensor<float, 3> x(1, 1, 3);
    x.setValues({{{1.0f, std::nanf(""), 2.0f}}});
    Tensor<float, 3> w(1, 1, 1);
    w.setConstant(1.0f);
    Tensor<float, 1> b(1);
    b.setZero();
    const Tensor<float, 3> y = korvelcore::conv1d_fused_gelu<1, 1, 1, 1, 0, 1>(x, w, b);
    // The NaN stays at its own position, and its neighbours remain numbers.
    EXPECT_FALSE(std::isnan(y(0, 0, 0)));
    EXPECT_TRUE(std::isnan(y(0, 0, 1)));
    EXPECT_FALSE(std::isnan(y(0, 0, 2)));
}

// The fused forms' erf against erf evaluated in double and rounded, and against the C library's
// erff, on every 251st single-precision value of either sign, infinities included.
TEST(ConvGelu, ErfWithinOneUnitInTheLastPlace) {
    // Distance in units in the last place, taken as the difference of the bit patterns read as
    // integers. Equal values, +0 and -0 included, return 0 first; opposite signs count as 2^40
    // apart.
    const auto ulps = [](float a, float b) -> long {
        if (a == b) return 0;
        std::int32_t ia, ib;
        std::memcpy(&ia, &a, 4);
        std::memcpy(&ib, &b, 4);
        return (ia < 0) != (ib < 0) ? 1L << 40 : std::labs(long(ia) - long(ib));
    };
    long worst_rounded = 0, worst_libc = 0, off_rounded = 0, total = 0;
    // Walks bit patterns from +0 towards that of +infinity in steps of 251. The step never lands
    // on infinity itself, which is checked separately below, and no NaN pattern is reached.
    for (std::uint64_t bits = 0; bits <= 0x7f800000u; bits += 251) {
        for (float sign : {1.0f, -1.0f}) {
            float v;
            const std::uint32_t b32 = static_cast<std::uint32_t>(bits);
            std::memcpy(&v, &b32, 4);
            v *= sign;
            const float got = korvelcore::erf_float(v);
            // The reference is erf in double, rounded to float.
            const long d = ulps(got, static_cast<float>(std::erf(double(v))));
            worst_rounded = std::max(worst_rounded, d);
            off_rounded += d != 0;
            worst_libc = std::max(worst_libc, ulps(got, std::erf(v)));
            ++total;
        }
    }
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(korvelcore::erf_float(inf), 1.0f);
    EXPECT_EQ(korvelcore::erf_float(-inf), -1.0f);
    EXPECT_LE(worst_rounded, 1);
    // About 8.5 million patterns with both signs make total about 17 million, so at most 17
    // results may differ from the rounded reference at all.
    EXPECT_LE(off_rounded, total / 1000000);
    EXPECT_LE(worst_libc, 1);
}
