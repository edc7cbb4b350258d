#include "layers/layers.hpp"

#include "conv/conv.hpp"
#include "conv/gelu.hpp"
#include "conv/shape_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

using Eigen::ArrayXf;
using Eigen::Index;
using Eigen::MatrixXf;
using Eigen::Tensor;
using array_map = Eigen::Map<ArrayXf>;
using const_array_map = Eigen::Map<const ArrayXf>;

// Pairwise summation over the items [i0, i1): ranges of at most `leaf` items are summed
// directly by leaf_sum(i0, i1), longer ones split in halves. The rounding error then grows with
// the logarithm of the set size instead of the size: the time branch normalises sets of
// millions of values.
template <typename Sum, typename LeafSum>
Sum pairwise_sum(Index i0, Index i1, Index leaf, const LeafSum &leaf_sum) {
    if (i1 - i0 <= leaf)
        return leaf_sum(i0, i1);
    const Index mid = i0 + (i1 - i0) / 2;
    return Sum(pairwise_sum<Sum>(i0, mid, leaf, leaf_sum) + pairwise_sum<Sum>(mid, i1, leaf, leaf_sum));
}

// Sum of term(v) over n contiguous floats, term reducing an array segment v to one float.
template <typename Term> float contiguous_sum(const float *p, Index n, const Term &term) {
    return pairwise_sum<float>(0, n, 1024, [&](Index i0, Index i1) { return term(const_array_map(p + i0, i1 - i0)); });
}

// Mean and sqrt(variance + eps) of each batch row's set.
struct set_statistics {
    ArrayXf mean, stddev;
};

// sqrt(variance + eps), the variance with divisor n - 1.
ArrayXf deviation(const ArrayXf &squares, Index count, float eps) {
    return (squares / static_cast<float>(count - 1) + eps).sqrt();
}

// Statistics of every batch row of x (B, C, T) over channels [c0, c0 + width) and all time
// steps. Memory order is b fastest, then c, then t: with B > 1 all rows are accumulated side by
// side over columns of B values; with B == 1 a time step's channels are contiguous, and with
// all channels in the group so is the whole set.
set_statistics group_statistics(const Tensor<float, 3> &x, Index c0, Index width, float eps) {
    const Index B = x.dimension(0), C = x.dimension(1), T = x.dimension(2);
    const Index count = width * T;
    const float *in = x.data();
    if (B == 1) {
        auto sum_of = [&](const auto &term) {
            if (width == C)
                return contiguous_sum(in, C * T, term);
            return pairwise_sum<float>(0, T, std::max<Index>(1, 1024 / width), [&](Index t0, Index t1) {
                float s = 0.0f;
                for (Index t = t0; t < t1; ++t)
                    s += term(const_array_map(in + c0 + C * t, width));
                return s;
            });
        };
        const float mean = sum_of([](const auto &v) { return v.sum(); }) / static_cast<float>(count);
        const float squares = sum_of([mean](const auto &v) { return (v - mean).square().sum(); });
        return {ArrayXf::Constant(1, mean), deviation(ArrayXf::Constant(1, squares), count, eps)};
    }
    // Item j is the column at channel c0 + j % width, time step j / width.
    auto sum_of = [&](const auto &term) {
        return pairwise_sum<ArrayXf>(0, count, 64, [&](Index j0, Index j1) {
            ArrayXf s = ArrayXf::Zero(B);
            for (Index j = j0; j < j1; ++j)
                s += term(const_array_map(in + B * (c0 + j % width + C * (j / width)), B));
            return s;
        });
    };
    const ArrayXf mean = sum_of([](const auto &v) { return v; }) / static_cast<float>(count);
    return {mean, deviation(sum_of([&](const auto &v) { return (v - mean).square(); }), count, eps)};
}

// Normalises every batch row of x (B, C, T) over groups of C / num_groups channels and all
// time steps; channels past the last whole group stay 0.
template <bool with_gelu>
Tensor<float, 3> normalise_groups(const Tensor<float, 3> &x, const Tensor<float, 1> &weight,
                                  const Tensor<float, 1> &bias, int num_groups, float eps) {
    const Index B = x.dimension(0), C = x.dimension(1), T = x.dimension(2);
    Tensor<float, 3> result(B, C, T);
    const Index width = C / num_groups;
    const float *in = x.data();
    float *out = result.data();
    for (Index t = 0; t < T; ++t)
        std::fill(out + B * (num_groups * width + C * t), out + B * C * (t + 1), 0.0f);

    for (int g = 0; g < num_groups; ++g) {
        const Index c0 = g * width;
        const set_statistics st = group_statistics(x, c0, width, eps);
        if (B == 1) {
            const float mean = st.mean(0), stddev = st.stddev(0);
            const const_array_map w(weight.data() + c0, width), b(bias.data() + c0, width);
            for (Index t = 0; t < T; ++t) {
                array_map y(out + c0 + C * t, width);
                y = ((const_array_map(in + c0 + C * t, width) - mean) / stddev) * w + b;
            }
        } else {
            for (Index t = 0; t < T; ++t)
                for (Index c = c0; c < c0 + width; ++c) {
                    array_map y(out + B * (c + C * t), B);
                    y = ((const_array_map(in + B * (c + C * t), B) - st.mean) / st.stddev) * weight(c) + bias(c);
                }
        }
    }
    if (with_gelu) // one group: every value was written
        korvelcore::gelu_in_place(out, result.size());
    return result;
}

// y.col(c) = (y.col(c) + bias(c)) * scale(c), added to x.col(c): a transformer residual branch.
void add_scaled_branch(Eigen::Map<MatrixXf> &x, const MatrixXf &y, const Eigen::VectorXf &bias,
                       const Eigen::VectorXf &scale) {
    for (Index c = 0; c < x.cols(); ++c)
        x.col(c).array() += (y.col(c).array() + bias(c)) * scale(c);
}

// The tail of a residual sub-layer in one pass, z (B, 2C, T) -> (B, C, T): group_norm with one
// group, glu over the channels, layer_scale and the addition of the residual's first T steps.
// The arithmetic is that of the four steps in turn; fusing them saves three passes over memory
// and three fresh allocations of the level's largest tensors.
Tensor<float, 3> gated_residual(const Tensor<float, 3> &z, const Tensor<float, 1> &weight,
                                const Tensor<float, 1> &bias, const Tensor<float, 1> &scale,
                                const Tensor<float, 3> &residual, float eps) {
    const Index B = z.dimension(0), C = z.dimension(1) / 2, T = z.dimension(2);
    const set_statistics st = group_statistics(z, 0, 2 * C, eps);
    Tensor<float, 3> result(B, C, T);
    // Time is the outermost dimension, so the residual's first T steps are a prefix of its
    // storage and share the result's indexing. Each run of values is normalised, gated by the
    // sigmoid of its normalised gates, scaled and added to the residual.
    auto sigmoid = [](ArrayXf &g) { g = (1.0f + (-g).exp()).inverse(); };
    if (B == 1) {
        const float mean = st.mean(0), stddev = st.stddev(0);
        const const_array_map w_value(weight.data(), C), w_gate(weight.data() + C, C);
        const const_array_map b_value(bias.data(), C), b_gate(bias.data() + C, C);
        const const_array_map scales(scale.data(), C);
        ArrayXf value(C), gate(C);
        for (Index t = 0; t < T; ++t) {
            const float *zt = z.data() + 2 * C * t;
            value = ((const_array_map(zt, C) - mean) / stddev) * w_value + b_value;
            gate = ((const_array_map(zt + C, C) - mean) / stddev) * w_gate + b_gate;
            sigmoid(gate);
            array_map(result.data() + C * t, C) = value * gate * scales + const_array_map(residual.data() + C * t, C);
        }
    } else {
        ArrayXf value(B), gate(B);
        for (Index t = 0; t < T; ++t)
            for (Index c = 0; c < C; ++c) {
                const float *zt = z.data() + B * 2 * C * t;
                value = ((const_array_map(zt + B * c, B) - st.mean) / st.stddev) * weight(c) + bias(c);
                gate = ((const_array_map(zt + B * (C + c), B) - st.mean) / st.stddev) * weight(C + c) + bias(C + c);
                sigmoid(gate);
                const Index o = B * (c + C * t);
                array_map(result.data() + o, B) = value * gate * scale(c) + const_array_map(residual.data() + o, B);
            }
    }
    return result;
}

// One level of the residual branch, C channels squeezed to C / 8 inside each sub-layer. Each
// sub-layer's input is its residual, moved aside rather than copied.
template <int C>
void dconv_level(const korvelcore::korvel_model &model, Tensor<float, 3> &x, int branch, int side,
                 int level, int crop_length) {
    constexpr int H = C / 8;
    for (int s = 0; s < 2; ++s) {
        auto at = [&](const auto &array) -> const auto & { return array[branch][side][level][s]; };
        const Tensor<float, 3> residual = std::move(x); // (B, C, T)
        Tensor<float, 3> h;
        if (s == 0) {
            h = korvelcore::conv1d<C, H, 3, 1, 1, 1>(residual, at(model.dconv_conv1_weight),
                                                    at(model.dconv_conv1_bias));
        } else {
            h = korvelcore::conv1d<C, H, 3, 1, 2, 2>(residual, at(model.dconv_conv1_weight),
                                                    at(model.dconv_conv1_bias));
            if (crop_length < h.dimension(2)) {
                const Eigen::array<Index, 3> offsets{0, 0, 0}, extents{h.dimension(0), H, crop_length};
                Tensor<float, 3> cropped = h.slice(offsets, extents);
                h = std::move(cropped);
            }
        } // (B, H, T)
        h = korvelcore::group_norm_fused_gelu(h, at(model.dconv_norm1_weight), at(model.dconv_norm1_bias), 1e-5f);
        const Tensor<float, 3> z = korvelcore::conv1d<H, 2 * C, 1, 1, 0, 1>(h, at(model.dconv_conv2_weight),
                                                                           at(model.dconv_conv2_bias)); // (B, 2C, T)
        x = gated_residual(z, at(model.dconv_norm2_weight), at(model.dconv_norm2_bias), at(model.dconv_scale),
                           residual, 1e-5f); // (B, C, T)
    }
}

} // namespace

namespace korvelcore {

Tensor<float, 3> layer_norm(const Tensor<float, 3> &x, const Tensor<float, 1> &weight,
                            const Tensor<float, 1> &bias, float eps) {
    require_length("layer_norm", "weight", weight, x.dimension(2));
    require_length("layer_norm", "bias", bias, x.dimension(2));
    // Positions (i, j) are contiguous planes of d0 * d1 values, one plane per k: the
    // statistics of all positions are accumulated plane by plane, side by side.
    const Index positions = x.dimension(0) * x.dimension(1), n = x.dimension(2);
    Tensor<float, 3> result(x.dimensions());
    auto plane = [&](Index k) { return const_array_map(x.data() + positions * k, positions); };

    auto sum_of = [&](const auto &term) {
        return pairwise_sum<ArrayXf>(0, n, 16, [&](Index k0, Index k1) {
            ArrayXf s = ArrayXf::Zero(positions);
            for (Index k = k0; k < k1; ++k)
                s += term(plane(k));
            return s;
        });
    };
    const ArrayXf mean = sum_of([](const auto &v) { return v; }) / static_cast<float>(n);
    const ArrayXf stddev = deviation(sum_of([&](const auto &v) { return (v - mean).square(); }), n, eps);

    for (Index k = 0; k < n; ++k)
        array_map(result.data() + positions * k, positions) = ((plane(k) - mean) / stddev) * weight(k) + bias(k);
    return result;
}

Tensor<float, 3> group_norm(const Tensor<float, 3> &x, const Tensor<float, 1> &weight,
                            const Tensor<float, 1> &bias, int num_groups, float eps) {
    require_group_norm("group_norm", x, weight, bias, num_groups);
    return normalise_groups<false>(x, weight, bias, num_groups, eps);
}

Tensor<float, 3> group_norm_fused_gelu(const Tensor<float, 3> &x, const Tensor<float, 1> &weight,
                                       const Tensor<float, 1> &bias, float eps) {
    require_group_norm("group_norm_fused_gelu", x, weight, bias, 1);
    return normalise_groups<true>(x, weight, bias, 1, eps);
}

Tensor<float, 3> glu(const Tensor<float, 3> &x, int dim) {
    require_index("glu", "dim", dim, 3);
    const Index extent = x.dimension(dim);
    if (extent % 2 != 0) {
        std::cerr << "Dimension size must be evenly divisible by 2" << std::endl;
        std::exit(1);
    }
    // Along dim the storage is `outer` blocks of extent * inner values; each block's first
    // half holds the values, its second half the gates.
    Index inner = 1, outer = 1;
    for (int d = 0; d < dim; ++d)
        inner *= x.dimension(d);
    for (int d = dim + 1; d < 3; ++d)
        outer *= x.dimension(d);
    auto dims = x.dimensions();
    dims[dim] = extent / 2;
    Tensor<float, 3> result(dims);

    // The library's exponential vectorises where the C library's is called value by value.
    const Index run = inner * (extent / 2);
    for (Index o = 0; o < outer; ++o) {
        const float *a = x.data() + 2 * run * o;
        array_map(result.data() + run * o, run) =
            const_array_map(a, run) * (1.0f + (-const_array_map(a + run, run)).exp()).inverse();
    }
    return result;
}

Tensor<float, 3> layer_scale(const Tensor<float, 3> &x, const Tensor<float, 1> &scale) {
    const Index B = x.dimension(0), C = x.dimension(1), T = x.dimension(2);
    require_length("layer_scale", "scale", scale, C);
    Tensor<float, 3> result(B, C, T);
    const float *in = x.data();
    float *out = result.data();
    if (B == 1) {
        const const_array_map s(scale.data(), C);
        for (Index t = 0; t < T; ++t)
            array_map(out + C * t, C) = const_array_map(in + C * t, C) * s;
    } else {
        for (Index t = 0; t < T; ++t)
            for (Index c = 0; c < C; ++c)
                array_map(out + B * (c + C * t), B) = const_array_map(in + B * (c + C * t), B) * scale(c);
    }
    return result;
}

void apply_dconv(const korvel_model &model, Tensor<float, 3> &x, int branch, int side, int level,
                 int crop_length) {
    const char *function = "apply_dconv";
    // The convolutions' channel counts are fixed per level.
    require_index(function, "level", level, 4);
    require_channels(function, x, 48 << level);
    require_index(function, "branch", branch, 2);
    require_index(function, "side", side, 2);
    // The second sub-layer keeps the first crop_length steps of what it was given.
    require_crop_length(function, "crop length", crop_length, x.dimension(2));
    switch (level) {
    case 0: dconv_level<48>(model, x, branch, side, level, crop_length); break;
    case 1: dconv_level<96>(model, x, branch, side, level, crop_length); break;
    case 2: dconv_level<192>(model, x, branch, side, level, crop_length); break;
    case 3: dconv_level<384>(model, x, branch, side, level, crop_length); break;
    }
}

void common_encoder_layer(Tensor<float, 3> &x, const Tensor<float, 3> &kv,
                          const Tensor<float, 1> &norm_q_weight, const Tensor<float, 1> &norm_q_bias,
                          const Tensor<float, 1> &norm_kv_weight, const Tensor<float, 1> &norm_kv_bias,
                          const MatrixXf &in_proj_weight, const VectorXf &in_proj_bias,
                          const MatrixXf &out_proj_weight, const VectorXf &out_proj_bias,
                          const VectorXf &gamma_1,
                          const Tensor<float, 1> &norm_ff_weight, const Tensor<float, 1> &norm_ff_bias,
                          const MatrixXf &linear1_weight, const VectorXf &linear1_bias,
                          const MatrixXf &linear2_weight, const VectorXf &linear2_bias,
                          const VectorXf &gamma_2,
                          const Tensor<float, 1> &norm_out_weight, const Tensor<float, 1> &norm_out_bias,
                          int num_heads, float eps, bool self_attention) {
    // (1, N, C) in column-major order is the N x C token matrix. In self-attention kv is x
    // itself and is never read: keys and values come from the normalised queries.
    const Index N = x.dimension(1), C = x.dimension(2);
    // The products and loops below index every weight by the width C of the tokens and the
    // feed-forward width, the rows of linear1_weight; kv's norm is read, and kv needs a token to
    // attend to, only in cross-attention.
    const char *function = "common_encoder_layer";
    const Index ff = linear1_weight.rows();
    require_extents(function, "x", x, {1, N, C});
    if (!self_attention &&
        (kv.dimension(0) != 1 || kv.dimension(1) < 1 || kv.dimension(2) != C))
        refuse_shape(function, "kv", extents_text(kv),
                     "(1, at least 1, " + std::to_string(C) + ")");
    // Heads that do not divide C would leave channels of the attention output unwritten.
    if (num_heads < 1 || C % num_heads != 0)
        refuse_shape(function, "head count", std::to_string(num_heads),
                     "a divisor of " + std::to_string(C));
    require_length(function, "norm_q_weight", norm_q_weight, C);
    require_length(function, "norm_q_bias", norm_q_bias, C);
    if (!self_attention) {
        require_length(function, "norm_kv_weight", norm_kv_weight, C);
        require_length(function, "norm_kv_bias", norm_kv_bias, C);
    }
    require_extents(function, "in_proj_weight", in_proj_weight, 3 * C, C);
    require_length(function, "in_proj_bias", in_proj_bias, 3 * C);
    require_extents(function, "out_proj_weight", out_proj_weight, C, C);
    require_length(function, "out_proj_bias", out_proj_bias, C);
    require_length(function, "gamma_1", gamma_1, C);
    require_length(function, "norm_ff_weight", norm_ff_weight, C);
    require_length(function, "norm_ff_bias", norm_ff_bias, C);
    require_extents(function, "linear1_weight", linear1_weight, ff, C);
    require_length(function, "linear1_bias", linear1_bias, ff);
    require_extents(function, "linear2_weight", linear2_weight, C, ff);
    require_length(function, "linear2_bias", linear2_bias, C);
    require_length(function, "gamma_2", gamma_2, C);
    require_length(function, "norm_out_weight", norm_out_weight, C);
    require_length(function, "norm_out_bias", norm_out_bias, C);
    const Index N_kv = self_attention ? N : kv.dimension(1);
    const Index hd = C / num_heads;
    const float score_divisor = std::sqrt(static_cast<float>(hd));

    // Projections. Self-attention: one product for queries, keys and values, (N, 3C).
    // Cross-attention: queries (N, C) and keys with values (N', 2C).
    MatrixXf q_proj, kv_proj;
    float *kv_data;
    {
        const Tensor<float, 3> qn = layer_norm(x, norm_q_weight, norm_q_bias, eps);
        const Eigen::Map<const MatrixXf> Xq(qn.data(), N, C);
        if (self_attention) {
            q_proj.resize(N, 3 * C);
            q_proj.noalias() = Xq * in_proj_weight.transpose();
            kv_data = q_proj.data() + N * C;
        } else {
            const Tensor<float, 3> kvn = layer_norm(kv, norm_kv_weight, norm_kv_bias, eps);
            const Eigen::Map<const MatrixXf> Xkv(kvn.data(), N_kv, C);
            q_proj.resize(N, C);
            q_proj.noalias() = Xq * in_proj_weight.topRows(C).transpose();
            kv_proj.resize(N_kv, 2 * C);
            kv_proj.noalias() = Xkv * in_proj_weight.bottomRows(2 * C).transpose();
            kv_data = kv_proj.data();
        }
    }
    // Column blocks of a column-major matrix are contiguous matrices of their own.
    Eigen::Map<MatrixXf> Q(q_proj.data(), N, C);
    Eigen::Map<MatrixXf> K(kv_data, N_kv, C);
    Eigen::Map<MatrixXf> V(kv_data + N_kv * C, N_kv, C);
    for (Index c = 0; c < C; ++c) {
        Q.col(c).array() += in_proj_bias(c);
        K.col(c).array() += in_proj_bias(C + c);
        V.col(c).array() += in_proj_bias(2 * C + c);
    }

    // Attention runs over tiles of query_tile queries: a tile's scores, kept transposed as
    // (N', tile) so that each query's scores over the keys form one contiguous column, stay in
    // cache through the softmax and the product with the values. Head outputs are gathered
    // transposed, A^T (C, N), so that the scores enter that product untransposed.
    constexpr Index query_tile = 256;
    const Index tile = std::min(N, query_tile);
    // Dividing by a power of two equals multiplying by its exact reciprocal (hd = 64).
    int exponent;
    const bool exact_reciprocal = std::frexp(score_divisor, &exponent) == 0.5f;
    const float score_factor = 1.0f / score_divisor;
    MatrixXf At(C, N);
    MatrixXf scores(N_kv, tile);
    for (int h = 0; h < num_heads; ++h) {
        const Index c0 = h * hd;
        for (Index r0 = 0; r0 < N; r0 += tile) {
            const Index nr = std::min(tile, N - r0);
            auto S = scores.leftCols(nr);
            S.noalias() = K.middleCols(c0, hd) * Q.block(r0, c0, nr, hd).transpose();
            for (Index r = 0; r < nr; ++r) {
                auto s = S.col(r).array();
                if (exact_reciprocal)
                    s = s * score_factor;
                else
                    s = s / score_divisor;
                const float m = s.maxCoeff();
                s = (s - m).exp();
                const float total = s.sum();
                s = s / total;
            }
            At.block(c0, r0, hd, nr).noalias() = V.middleCols(c0, hd).transpose() * S;
        }
    }
    scores.resize(0, 0);
    kv_proj.resize(0, 0);
    q_proj.resize(0, 0);

    Eigen::Map<MatrixXf> X(x.data(), N, C);
    {
        MatrixXf Y(N, C);
        Y.noalias() = At.transpose() * out_proj_weight.transpose();
        At.resize(0, 0);
        add_scaled_branch(X, Y, out_proj_bias, gamma_1);
    }

    {
        const Tensor<float, 3> xn = layer_norm(x, norm_ff_weight, norm_ff_bias, eps);
        const Eigen::Map<const MatrixXf> Xn(xn.data(), N, C);
        MatrixXf H(N, linear1_weight.rows());
        H.noalias() = Xn * linear1_weight.transpose();
        for (Index j = 0; j < H.cols(); ++j) {
            float *h = H.col(j).data();
            const float bias = linear1_bias(j);
            for (Index i = 0; i < N; ++i)
                h[i] = korvelcore::gelu(h[i] + bias);
        }
        MatrixXf F(N, C);
        F.noalias() = H * linear2_weight.transpose();
        add_scaled_branch(X, F, linear2_bias, gamma_2);
    }

    // norm_out: one group over all N * C values, affine per channel.
    const float mean = contiguous_sum(x.data(), N * C, [](const auto &v) { return v.sum(); }) / static_cast<float>(N * C);
    const float squares = contiguous_sum(x.data(), N * C, [mean](const auto &v) { return (v - mean).square().sum(); });
    const float stddev = std::sqrt(squares / static_cast<float>(N * C - 1) + eps);
    for (Index c = 0; c < C; ++c)
        X.col(c).array() = ((X.col(c).array() - mean) / stddev) * norm_out_weight(c) + norm_out_bias(c);
}

} // namespace korvelcore
