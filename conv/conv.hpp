#ifndef KORVEL_CONV_CONV_HPP
#define KORVEL_CONV_CONV_HPP

// Convolutions, transposed convolutions and their fused exact-GELU forms, one instantiation per
// layer shape. Channel counts and kernel geometry are template arguments; spatial extents come
// from the input.
//
// Layouts (column-major, first index fastest):
//   2-D input   x (C_in, H, W)          weight w (C_out, C_in, KH, KW)   result (C_out, out_h, out_w)
//   1-D input   x (B, C_in, L)          weight w (C_out, C_in, K)        result (B, C_out, L_out)
//   transposed  w (C_in, C_out, KH[, 1]) result (C_out, (H - 1) * SH + KH, W)
//
// Every call first checks what it is given against its template: the input's channels and a
// length that gives at least one output position (forward forms), the weight's exact extents and
// a bias of at least C_out values; anything else is refused (conv/shape_check.hpp).
//
// Every forward convolution is one product of the weights, read in place as a
// (C_out, C_in * KH * KW) matrix, with patch columns whose rows are ordered (channel, kh, kw)
// channel fastest, so a patch column is a few contiguous runs of the input and the product lands
// directly in the result's storage. Transposed convolutions multiply the input by the weights
// once and overlap-add the taps, which needs no patch matrix at all.

#include "conv/gelu.hpp"
#include "conv/shape_check.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace korvelcore {

namespace conv_detail {

using Eigen::Index;
using const_matrix_map = Eigen::Map<const Eigen::MatrixXf>;
using matrix_map = Eigen::Map<Eigen::MatrixXf>;

// Output positions along one axis. Rounds up, so a last window that runs past the end of the
// input (reading zeros there) is still produced: 85995 -> 21499 with kernel 8, stride 4, pad 2.
inline int out_extent(int n_in, int kernel, int stride, int pad, int dilation) {
    const int n = n_in + 2 * pad - dilation * (kernel - 1) - 1;
    const float q = static_cast<float>(n) / static_cast<float>(stride);
    return static_cast<int>(std::ceil(q) + 1.0f);
}

// The shortest axis that out_extent gives a position: n + 2 pad - dilation (kernel - 1) - 1
// must exceed -stride.
inline int min_extent(int kernel, int stride, int pad, int dilation) {
    return std::max(0, dilation * (kernel - 1) + 2 - 2 * pad - stride);
}

inline std::string at_least(int n) { return "at least " + std::to_string(n); }

// "at least <the shortest axis>", for a refusal.
inline std::string min_extent_text(int kernel, int stride, int pad, int dilation) {
    return at_least(min_extent(kernel, stride, pad, dilation));
}

// Refuses a weight of other extents than the template's, or a bias of fewer than C_out values.
template <int N>
void require_weight_and_bias(const char* function, const Eigen::Tensor<float, N>& w,
                             const Eigen::array<Index, N>& extents,
                             const Eigen::Tensor<float, 1>& b, int C_out) {
    korvelcore::require_extents(function, "weight", w, extents);
    if (b.dimension(0) < C_out)
        korvelcore::refuse_shape(function, "bias", korvelcore::extents_text(b),
                                 "(" + at_least(C_out) + ")");
}

// Products run over chunks of output positions whose patch and result stay in the core's L2
// cache; at least 256 positions, so that re-packing the weights per chunk costs little.
constexpr Index patch_chunk_floats = Index(1) << 17;
constexpr Index min_chunk_columns = 256;

inline Index chunk_columns(Index rows, Index total) {
    return std::min(total, std::max(min_chunk_columns, patch_chunk_floats / rows));
}

// y holds n positions of C_out channels each, channel fastest.
template <int C_out, bool fused_gelu>
inline void add_bias(float* y, Index n, const float* b) {
    for (Index p = 0; p < n; ++p, y += C_out) {
        for (int o = 0; o < C_out; ++o) {
            const float v = y[o] + b[o];
            y[o] = fused_gelu ? gelu(v) : v;
        }
    }
}

// y is a (rows, C_out) block, one column per channel.
template <int C_out, bool fused_gelu>
inline void add_bias_columns(float* y, Index rows, const float* b) {
    for (int o = 0; o < C_out; ++o, y += rows) {
        const float bo = b[o];
        for (Index r = 0; r < rows; ++r) {
            const float v = y[r] + bo;
            y[r] = fused_gelu ? gelu(v) : v;
        }
    }
}

// Forward convolution of a channels-first input x (C_in, H, W) into y (C_out, out_h, out_w).
template <int C_in, int C_out, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW,
          bool fused_gelu>
void conv_channels_first(const float* x, int H, int W, const float* w, const float* b, float* y,
                         int out_h, int out_w) {
    constexpr Index K = Index(C_in) * KH * KW;
    const const_matrix_map wm(w, C_out, K); // wm(o, c + C_in * (kh + KH * kw)) = w(o, c, kh, kw)
    const Index n_pos = Index(out_h) * out_w;

    if constexpr (KH == 1 && KW == 1 && SH == 1 && SW == 1 && PH == 0 && PW == 0) {
        // One tap: the input already is the patch matrix.
        const Index chunk = chunk_columns(std::max(C_in, C_out), n_pos);
        for (Index p0 = 0; p0 < n_pos; p0 += chunk) {
            const Index n = std::min(chunk, n_pos - p0);
            matrix_map(y + C_out * p0, C_out, n).noalias() =
                wm * const_matrix_map(x + C_in * p0, C_in, n);
            add_bias<C_out, fused_gelu>(y + C_out * p0, n, b);
        }
        return;
    }

    // Along dim 1 the KH taps of one position are KH contiguous channel vectors when the kernel
    // is undilated and the window lies inside the input.
    constexpr bool runs_h = DH == 1 || KH == 1;
    const Index chunk = chunk_columns(std::max(K, Index(C_out)), n_pos);
    Eigen::MatrixXf patch(K, chunk); // (C_in * KH * KW, positions)
    int oh = 0, ow = 0;
    for (Index p0 = 0; p0 < n_pos; p0 += chunk) {
        const Index n = std::min(chunk, n_pos - p0);
        for (Index j = 0; j < n; ++j) {
            float* col = patch.data() + K * j;
            const int ih0 = oh * SH - PH;
            const bool inside_h = runs_h && ih0 >= 0 && ih0 + KH <= H;
            for (int kw = 0; kw < KW; ++kw) {
                float* blk = col + Index(C_in) * KH * kw;
                const int iw = ow * SW - PW + kw * DW;
                if (iw < 0 || iw >= W) {
                    std::fill(blk, blk + Index(C_in) * KH, 0.0f);
                    continue;
                }
                const float* xw = x + Index(C_in) * H * iw;
                if (inside_h) {
                    std::memcpy(blk, xw + Index(C_in) * ih0, sizeof(float) * C_in * KH);
                    continue;
                }
                for (int kh = 0; kh < KH; ++kh) {
                    const int ih = ih0 + kh * DH;
                    if (ih >= 0 && ih < H)
                        std::memcpy(blk + C_in * kh, xw + Index(C_in) * ih, sizeof(float) * C_in);
                    else
                        std::fill(blk + C_in * kh, blk + C_in * (kh + 1), 0.0f);
                }
            }
            if (++oh == out_h) {
                oh = 0;
                ++ow;
            }
        }
        matrix_map(y + C_out * p0, C_out, n).noalias() = wm * patch.leftCols(n);
        add_bias<C_out, fused_gelu>(y + C_out * p0, n, b);
    }
}

// One-dimensional convolution with the batch fastest, x (B, C_in, L) into y (B, C_out, L_out),
// for large B: each output position is one (B, C_in * K) x (C_in * K, C_out) product whose
// left factor, for an undilated window inside the input, is the input itself.
template <int C_in, int C_out, int K, int S, int P, int D, bool fused_gelu>
void conv_batch_first(const float* x, Index B, int L, const float* w, const float* b, float* y,
                      int L_out) {
    constexpr Index taps = Index(C_in) * K;
    const const_matrix_map wm(w, C_out, taps); // wm(o, c + C_in * k) = w(o, c, k)
    const Index block = B * C_in;              // one input position, all channels
    Eigen::MatrixXf window;
    for (int l = 0; l < L_out; ++l) {
        const int i0 = l * S - P;
        matrix_map yl(y + B * C_out * l, B, C_out);
        if ((D == 1 || K == 1) && i0 >= 0 && i0 + K <= L) {
            yl.noalias() = const_matrix_map(x + block * i0, B, taps) * wm.transpose();
        } else {
            window.resize(B, taps);
            for (int k = 0; k < K; ++k) {
                const int i = i0 + k * D;
                float* dst = window.data() + block * k;
                if (i >= 0 && i < L)
                    std::memcpy(dst, x + block * i, sizeof(float) * block);
                else
                    std::fill(dst, dst + block, 0.0f);
            }
            yl.noalias() = window * wm.transpose();
        }
        add_bias_columns<C_out, fused_gelu>(yl.data(), B, b);
    }
}

// Below this batch the per-position products are too thin; the batch is moved last instead.
constexpr Index batch_first_min = 16;

template <int C_in, int C_out, int K, int S, int P, int D, bool fused_gelu>
Eigen::Tensor<float, 3> conv1d(const Eigen::Tensor<float, 3>& x, const Eigen::Tensor<float, 3>& w,
                               const Eigen::Tensor<float, 1>& b) {
    const char* function = fused_gelu ? "conv1d_fused_gelu" : "conv1d";
    const Index B = x.dimension(0);
    const int L = static_cast<int>(x.dimension(2));
    const int L_out = out_extent(L, K, S, P, D);
    if (x.dimension(1) != C_in || L_out < 1)
        korvelcore::refuse_shape(function, "input", korvelcore::extents_text(x),
                                 "(B, " + std::to_string(C_in) + ", " +
                                     min_extent_text(K, S, P, D) + ")");
    require_weight_and_bias<3>(function, w, {C_out, C_in, K}, b, C_out);
    if (B == 1) {
        // (1, C, L) and (C, L, 1) share their storage.
        Eigen::Tensor<float, 3> y(1, C_out, L_out);
        conv_channels_first<C_in, C_out, K, 1, S, 1, P, 0, D, 1, fused_gelu>(
            x.data(), L, 1, w.data(), b.data(), y.data(), L_out, 1);
        return y;
    }
    if (B >= batch_first_min) {
        Eigen::Tensor<float, 3> y(B, C_out, L_out);
        conv_batch_first<C_in, C_out, K, S, P, D, fused_gelu>(x.data(), B, L, w.data(), b.data(),
                                                              y.data(), L_out);
        return y;
    }
    const Eigen::Tensor<float, 3> xs = x.shuffle(Eigen::array<int, 3>{1, 2, 0}); // (C_in, L, B)
    Eigen::Tensor<float, 3> ys(C_out, L_out, B);
    conv_channels_first<C_in, C_out, K, 1, S, 1, P, 0, D, 1, fused_gelu>(
        xs.data(), L, static_cast<int>(B), w.data(), b.data(), ys.data(), L_out,
        static_cast<int>(B));
    return ys.shuffle(Eigen::array<int, 3>{2, 0, 1}); // (B, C_out, L_out)
}

template <int C_in, int C_out, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW,
          bool fused_gelu>
Eigen::Tensor<float, 3> conv2d(const Eigen::Tensor<float, 3>& x, const Eigen::Tensor<float, 4>& w,
                               const Eigen::Tensor<float, 1>& b) {
    const char* function = fused_gelu ? "conv2d_fused_gelu" : "conv2d";
    const int H = static_cast<int>(x.dimension(1));
    const int W = static_cast<int>(x.dimension(2));
    const int out_h = out_extent(H, KH, SH, PH, DH);
    const int out_w = out_extent(W, KW, SW, PW, DW);
    if (x.dimension(0) != C_in || out_h < 1 || out_w < 1)
        korvelcore::refuse_shape(function, "input", korvelcore::extents_text(x),
                                 "(" + std::to_string(C_in) + ", " +
                                     min_extent_text(KH, SH, PH, DH) + ", " +
                                     min_extent_text(KW, SW, PW, DW) + ")");
    require_weight_and_bias<4>(function, w, {C_out, C_in, KH, KW}, b, C_out);
    Eigen::Tensor<float, 3> y(C_out, out_h, out_w);
    conv_channels_first<C_in, C_out, KH, KW, SH, SW, PH, PW, DH, DW, fused_gelu>(
        x.data(), H, W, w.data(), b.data(), y.data(), out_h, out_w);
    return y;
}

// Transposed convolution along dim 1 of a channels-first input x (C_in, H, W) into
// y (C_out, out_h, W), out_h = (H - 1) * SH + KH. One product gives every tap of every input
// position, z(co + C_out * kh, ih + H * iw) = sum_ci w(ci, co, kh) x(ci, ih, iw); the column of
// (ih, iw) is then added to the contiguous run y(:, ih * SH .. ih * SH + KH - 1, iw). Columns are
// processed in chunks, in storage order of y; after each chunk, the output that no later column
// reaches is complete and gets its bias (and GELU) while it is still in cache.
template <int C_in, int C_out, int KH, int SH, bool fused_gelu>
void conv_tr_channels_first(const float* x, int H, int W, const float* w, const float* b, float* y,
                            int out_h) {
    constexpr Index R = Index(C_out) * KH;
    // wt(co + C_out * kh, ci) = w(ci, co, kh); a column-major copy packs faster than the view.
    const Eigen::MatrixXf wt = const_matrix_map(w, C_in, R).transpose();
    const Index n_in = Index(H) * W;
    const Index total = Index(C_out) * out_h * W;
    if (n_in == 0) { // no input reaches the output: every position holds its bias
        std::fill(y, y + total, 0.0f);
        add_bias<C_out, fused_gelu>(y, total / C_out, b);
        return;
    }
    auto start = [&](Index j) { // first float of y that input column j reaches
        return Index(C_out) * ((j % H) * SH + Index(out_h) * (j / H));
    };
    const Index chunk = chunk_columns(R, n_in);
    Eigen::MatrixXf z(R, chunk);
    Index zeroed = 0, done = 0;
    for (Index j0 = 0; j0 < n_in; j0 += chunk) {
        const Index n = std::min(chunk, n_in - j0);
        z.leftCols(n).noalias() = wt * const_matrix_map(x + C_in * j0, C_in, n);
        const Index final_end = j0 + n < n_in ? start(j0 + n) : total;
        const Index reach = std::max(start(j0 + n - 1) + R, final_end);
        std::fill(y + zeroed, y + reach, 0.0f);
        zeroed = reach;
        for (Index j = 0; j < n; ++j) {
            float* dst = y + start(j0 + j);
            const float* src = z.data() + R * j;
            for (Index r = 0; r < R; ++r) dst[r] += src[r];
        }
        add_bias<C_out, fused_gelu>(y + done, (final_end - done) / C_out, b);
        done = final_end;
    }
}

template <int C_in, int C_out, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW,
          bool fused_gelu>
Eigen::Tensor<float, 3> conv2d_tr(const Eigen::Tensor<float, 3>& x,
                                  const Eigen::Tensor<float, 4>& w,
                                  const Eigen::Tensor<float, 1>& b) {
    static_assert(KW == 1 && SW == 1 && PH == 0 && PW == 0 && DH == 1 && DW == 1,
                  "transposed convolutions run along dim 1 only, unpadded and undilated");
    const char* function = fused_gelu ? "conv2d_tr_fused_gelu" : "conv2d_tr";
    if (x.dimension(0) != C_in)
        korvelcore::refuse_shape(function, "input", korvelcore::extents_text(x),
                                 "(" + std::to_string(C_in) + ", H, W)");
    require_weight_and_bias<4>(function, w, {C_in, C_out, KH, KW}, b, C_out);
    const int H = static_cast<int>(x.dimension(1));
    const int W = static_cast<int>(x.dimension(2));
    const int out_h = (H - 1) * SH + KH;
    Eigen::Tensor<float, 3> y(C_out, out_h, W);
    conv_tr_channels_first<C_in, C_out, KH, SH, fused_gelu>(x.data(), H, W, w.data(), b.data(),
                                                            y.data(), out_h);
    return y;
}

template <int C_in, int C_out, int K, int S, int P, int D, bool fused_gelu>
Eigen::Tensor<float, 3> conv1d_tr(const Eigen::Tensor<float, 3>& x,
                                  const Eigen::Tensor<float, 3>& w,
                                  const Eigen::Tensor<float, 1>& b) {
    static_assert(P == 0 && D == 1, "transposed convolutions are unpadded and undilated");
    const char* function = fused_gelu ? "conv1d_tr_fused_gelu" : "conv1d_tr";
    korvelcore::require_channels(function, x, C_in);
    require_weight_and_bias<3>(function, w, {C_in, C_out, K}, b, C_out);
    const Index B = x.dimension(0);
    const int L = static_cast<int>(x.dimension(2));
    const int L_out = (L - 1) * S + K;
    if (B == 1) {
        // (1, C, L) and (C, L, 1) share their storage.
        Eigen::Tensor<float, 3> y(1, C_out, L_out);
        conv_tr_channels_first<C_in, C_out, K, S, fused_gelu>(x.data(), L, 1, w.data(), b.data(),
                                                              y.data(), L_out);
        return y;
    }
    const Eigen::Tensor<float, 3> xs = x.shuffle(Eigen::array<int, 3>{1, 2, 0}); // (C_in, L, B)
    Eigen::Tensor<float, 3> ys(C_out, L_out, B);
    conv_tr_channels_first<C_in, C_out, K, S, fused_gelu>(xs.data(), L, static_cast<int>(B),
                                                          w.data(), b.data(), ys.data(), L_out);
    return ys.shuffle(Eigen::array<int, 3>{2, 0, 1}); // (B, C_out, L_out)
}

} // namespace conv_detail

// Patch matrix of x (C, H, W): row oh * out_w + ow is output position (oh, ow), column
// (c * KH + kh) * KW + kw is channel c at tap (kh, kw); taps outside the input are 0.
// The convolutions below build their patches chunk by chunk in a layout that needs no fold-back;
// this is the whole matrix in one piece.
template <int kernel_h, int kernel_w, int stride_h, int stride_w, int pad_h, int pad_w,
          int dilation_h, int dilation_w>
Eigen::MatrixXf im2col(const Eigen::Tensor<float, 3>& x) {
    const int C = static_cast<int>(x.dimension(0));
    const int H = static_cast<int>(x.dimension(1));
    const int W = static_cast<int>(x.dimension(2));
    const int out_h = conv_detail::out_extent(H, kernel_h, stride_h, pad_h, dilation_h);
    const int out_w = conv_detail::out_extent(W, kernel_w, stride_w, pad_w, dilation_w);
    if (out_h < 1 || out_w < 1)
        refuse_shape("im2col", "input", extents_text(x),
                     "(C, " +
                         conv_detail::min_extent_text(kernel_h, stride_h, pad_h, dilation_h) +
                         ", " +
                         conv_detail::min_extent_text(kernel_w, stride_w, pad_w, dilation_w) +
                         ")");
    Eigen::MatrixXf m = Eigen::MatrixXf::Zero(Eigen::Index(out_h) * out_w,
                                              Eigen::Index(C) * kernel_h * kernel_w);
    for (int c = 0; c < C; ++c)
        for (int kh = 0; kh < kernel_h; ++kh)
            for (int kw = 0; kw < kernel_w; ++kw) {
                const Eigen::Index col = (Eigen::Index(c) * kernel_h + kh) * kernel_w + kw;
                for (int oh = 0; oh < out_h; ++oh) {
                    const int ih = oh * stride_h - pad_h + kh * dilation_h;
                    if (ih < 0 || ih >= H) continue;
                    for (int ow = 0; ow < out_w; ++ow) {
                        const int iw = ow * stride_w - pad_w + kw * dilation_w;
                        if (iw >= 0 && iw < W) m(Eigen::Index(oh) * out_w + ow, col) = x(c, ih, iw);
                    }
                }
            }
    return m;
}

// Gather patch matrix of the transposed convolution of x (C, H, W): row oh * W + iw, column
// c * KH + kh holds x(c, (oh - kh) / SH, iw) where that input row exists. The transposed
// convolutions below overlap-add their taps instead of building it.
template <int kernel_h, int kernel_w, int stride_h, int stride_w, int pad_h, int pad_w,
          int dilation_h, int dilation_w>
Eigen::MatrixXf im2col_transposed(const Eigen::Tensor<float, 3>& x) {
    static_assert(kernel_w == 1 && stride_w == 1 && pad_h == 0 && pad_w == 0 && dilation_h == 1 &&
                      dilation_w == 1,
                  "transposed convolutions run along dim 1 only, unpadded and undilated");
    const int C = static_cast<int>(x.dimension(0));
    const int H = static_cast<int>(x.dimension(1));
    const int W = static_cast<int>(x.dimension(2));
    const int out_h = (H - 1) * stride_h + kernel_h;
    Eigen::MatrixXf m =
        Eigen::MatrixXf::Zero(Eigen::Index(out_h) * W, Eigen::Index(C) * kernel_h);
    for (int c = 0; c < C; ++c)
        for (int kh = 0; kh < kernel_h; ++kh)
            for (int ih = 0; ih < H; ++ih) {
                const int oh = ih * stride_h + kh;
                for (int iw = 0; iw < W; ++iw)
                    m(Eigen::Index(oh) * W + iw, Eigen::Index(c) * kernel_h + kh) = x(c, ih, iw);
            }
    return m;
}

template <int in_channels, int out_channels, int kernel_h, int kernel_w, int stride_h,
          int stride_w, int pad_h, int pad_w, int dilation_h, int dilation_w>
Eigen::Tensor<float, 3> conv2d(const Eigen::Tensor<float, 3>& x, const Eigen::Tensor<float, 4>& w,
                               const Eigen::Tensor<float, 1>& b) {
    return conv_detail::conv2d<in_channels, out_channels, kernel_h, kernel_w, stride_h, stride_w,
                               pad_h, pad_w, dilation_h, dilation_w, false>(x, w, b);
}

template <int in_channels, int out_channels, int kernel_h, int kernel_w, int stride_h,
          int stride_w, int pad_h, int pad_w, int dilation_h, int dilation_w>
Eigen::Tensor<float, 3> conv2d_fused_gelu(const Eigen::Tensor<float, 3>& x,
                                          const Eigen::Tensor<float, 4>& w,
                                          const Eigen::Tensor<float, 1>& b) {
    return conv_detail::conv2d<in_channels, out_channels, kernel_h, kernel_w, stride_h, stride_w,
                               pad_h, pad_w, dilation_h, dilation_w, true>(x, w, b);
}

template <int in_channels, int out_channels, int kernel_size, int stride, int padding,
          int dilation>
Eigen::Tensor<float, 3> conv1d(const Eigen::Tensor<float, 3>& x, const Eigen::Tensor<float, 3>& w,
                               const Eigen::Tensor<float, 1>& b) {
    return conv_detail::conv1d<in_channels, out_channels, kernel_size, stride, padding, dilation,
                               false>(x, w, b);
}

template <int in_channels, int out_channels, int kernel_size, int stride, int padding,
          int dilation>
Eigen::Tensor<float, 3> conv1d_fused_gelu(const Eigen::Tensor<float, 3>& x,
                                          const Eigen::Tensor<float, 3>& w,
                                          const Eigen::Tensor<float, 1>& b) {
    return conv_detail::conv1d<in_channels, out_channels, kernel_size, stride, padding, dilation,
                               true>(x, w, b);
}

template <int in_channels, int out_channels, int kernel_h, int kernel_w, int stride_h,
          int stride_w, int pad_h, int pad_w, int dilation_h, int dilation_w>
Eigen::Tensor<float, 3> conv2d_tr(const Eigen::Tensor<float, 3>& x,
                                  const Eigen::Tensor<float, 4>& w,
                                  const Eigen::Tensor<float, 1>& b) {
    return conv_detail::conv2d_tr<in_channels, out_channels, kernel_h, kernel_w, stride_h,
                                  stride_w, pad_h, pad_w, dilation_h, dilation_w, false>(x, w, b);
}

template <int in_channels, int out_channels, int kernel_h, int kernel_w, int stride_h,
          int stride_w, int pad_h, int pad_w, int dilation_h, int dilation_w>
Eigen::Tensor<float, 3> conv2d_tr_fused_gelu(const Eigen::Tensor<float, 3>& x,
                                             const Eigen::Tensor<float, 4>& w,
                                             const Eigen::Tensor<float, 1>& b) {
    return conv_detail::conv2d_tr<in_channels, out_channels, kernel_h, kernel_w, stride_h,
                                  stride_w, pad_h, pad_w, dilation_h, dilation_w, true>(x, w, b);
}

template <int in_channels, int out_channels, int kernel_size, int stride, int padding,
          int dilation>
Eigen::Tensor<float, 3> conv1d_tr(const Eigen::Tensor<float, 3>& x,
                                  const Eigen::Tensor<float, 3>& w,
                                  const Eigen::Tensor<float, 1>& b) {
    return conv_detail::conv1d_tr<in_channels, out_channels, kernel_size, stride, padding,
                                  dilation, false>(x, w, b);
}

template <int in_channels, int out_channels, int kernel_size, int stride, int padding,
          int dilation>
Eigen::Tensor<float, 3> conv1d_tr_fused_gelu(const Eigen::Tensor<float, 3>& x,
                                             const Eigen::Tensor<float, 3>& w,
                                             const Eigen::Tensor<float, 1>& b) {
    return conv_detail::conv1d_tr<in_channels, out_channels, kernel_size, stride, padding,
                                  dilation, true>(x, w, b);
}

} // namespace korvelcore

#endif
