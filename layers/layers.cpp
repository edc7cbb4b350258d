#include "layers/layers.hpp"

#include <unsupported/Eigen/SpecialFunctions>
#include <cmath>
#include <cstdlib>
#include <iostream>

namespace {

using Eigen::ArrayXf;
using Eigen::Index;
using Eigen::MatrixXf;
using Eigen::Tensor;
using array_map = Eigen::Map<ArrayXf>;
using const_array_map = Eigen::Map<const ArrayXf>;

float gelu(float v) { return (std::erf(v * 0.70710677f) + 1.0f) * (v * 0.5f); }

// Normalises every batch row of x (B, C, T) over groups of C / num_groups channels and all
// time steps. Memory order is (b fastest, then c, then t): with B > 1 the statistics of all
// rows are accumulated side by side over contiguous columns of B values; with B == 1 a time
// step's channels are contiguous instead.
template <bool with_gelu>
Tensor<float, 3> normalise_groups(const Tensor<float, 3> &x, const Tensor<float, 1> &weight,
                                  const Tensor<float, 1> &bias, int num_groups, float eps) {
    const Index B = x.dimension(0), C = x.dimension(1), T = x.dimension(2);
    Tensor<float, 3> result(B, C, T);
    result.setZero();
    const Index width = C / num_groups;
    const Index count = width * T;
    const float *in = x.data();
    float *out = result.data();

    for (int g = 0; g < num_groups; ++g) {
        const Index c0 = g * width;
        if (B == 1) {
            // All channels in one group: the whole tensor is one contiguous set.
            const Index run = width == C ? C * T : width;
            const Index runs = width == C ? 1 : T;
            float sum = 0.0f;
            for (Index t = 0; t < runs; ++t)
                sum += const_array_map(in + c0 + C * t, run).sum();
            const float mean = sum / static_cast<float>(count);
            float squares = 0.0f;
            for (Index t = 0; t < runs; ++t)
                squares += (const_array_map(in + c0 + C * t, run) - mean).square().sum();
            const float stddev = std::sqrt(squares / static_cast<float>(count - 1) + eps);

            const const_array_map w(weight.data() + c0, width), b(bias.data() + c0, width);
            for (Index t = 0; t < T; ++t) {
                array_map y(out + c0 + C * t, width);
                y = ((const_array_map(in + c0 + C * t, width) - mean) / stddev) * w + b;
                if (with_gelu)
                    y = y.unaryExpr([](float v) { return gelu(v); });
            }
        } else {
            auto column = [&](Index c, Index t) { return const_array_map(in + B * (c + C * t), B); };
            ArrayXf sum = ArrayXf::Zero(B);
            for (Index t = 0; t < T; ++t)
                for (Index c = c0; c < c0 + width; ++c)
                    sum += column(c, t);
            const ArrayXf mean = sum / static_cast<float>(count);
            ArrayXf squares = ArrayXf::Zero(B);
            for (Index t = 0; t < T; ++t)
                for (Index c = c0; c < c0 + width; ++c)
                    squares += (column(c, t) - mean).square();
            const ArrayXf stddev = (squares / static_cast<float>(count - 1) + eps).sqrt();

            for (Index t = 0; t < T; ++t)
                for (Index c = c0; c < c0 + width; ++c) {
                    array_map y(out + B * (c + C * t), B);
                    y = ((column(c, t) - mean) / stddev) * weight(c) + bias(c);
                    if (with_gelu)
                        y = y.unaryExpr([](float v) { return gelu(v); });
                }
        }
    }
    return result;
}

// y.col(c) = (y.col(c) + bias(c)) * scale(c), added to x.col(c): a transformer residual branch.
void add_scaled_branch(Eigen::Map<MatrixXf> &x, const MatrixXf &y, const Eigen::VectorXf &bias,
                       const Eigen::VectorXf &scale) {
    for (Index c = 0; c < x.cols(); ++c)
        x.col(c).array() += (y.col(c).array() + bias(c)) * scale(c);
}

} // namespace

namespace korvelcore {

Tensor<float, 3> layer_norm(const Tensor<float, 3> &x, const Tensor<float, 1> &weight,
                            const Tensor<float, 1> &bias, float eps) {
    // Positions (i, j) are contiguous planes of d0 * d1 values, one plane per k: the
    // statistics of all positions are accumulated plane by plane, side by side.
    const Index positions = x.dimension(0) * x.dimension(1), n = x.dimension(2);
    Tensor<float, 3> result(x.dimensions());
    auto plane = [&](Index k) { return const_array_map(x.data() + positions * k, positions); };

    ArrayXf sum = ArrayXf::Zero(positions);
    for (Index k = 0; k < n; ++k)
        sum += plane(k);
    const ArrayXf mean = sum / static_cast<float>(n);
    ArrayXf squares = ArrayXf::Zero(positions);
    for (Index k = 0; k < n; ++k)
        squares += (plane(k) - mean).square();
    const ArrayXf stddev = (squares / static_cast<float>(n - 1) + eps).sqrt();

    for (Index k = 0; k < n; ++k)
        array_map(result.data() + positions * k, positions) = ((plane(k) - mean) / stddev) * weight(k) + bias(k);
    return result;
}

Tensor<float, 3> group_norm(const Tensor<float, 3> &x, const Tensor<float, 1> &weight,
                            const Tensor<float, 1> &bias, int num_groups, float eps) {
    return normalise_groups<false>(x, weight, bias, num_groups, eps);
}

Tensor<float, 3> group_norm_fused_gelu(const Tensor<float, 3> &x, const Tensor<float, 1> &weight,
                                       const Tensor<float, 1> &bias, float eps) {
    return normalise_groups<true>(x, weight, bias, 1, eps);
}

Tensor<float, 3> glu(const Tensor<float, 3> &x, int dim) {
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

    const Index run = inner * (extent / 2);
    for (Index o = 0; o < outer; ++o) {
        const float *a = x.data() + 2 * run * o;
        const float *g = a + run;
        float *y = result.data() + run * o;
        for (Index i = 0; i < run; ++i)
            y[i] = a[i] * (1.0f / (1.0f + std::exp(-g[i])));
    }
    return result;
}

Tensor<float, 3> layer_scale(const Tensor<float, 3> &x, const Tensor<float, 1> &scale) {
    const Index B = x.dimension(0), C = x.dimension(1), T = x.dimension(2);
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

    // Scores are kept transposed, (N', N): each query's scores over the keys form one
    // contiguous column, so its softmax runs in cache.
    MatrixXf A(N, C);       // concatenated head outputs
    MatrixXf scores(N_kv, N);
    for (int h = 0; h < num_heads; ++h) {
        const Index c0 = h * hd;
        scores.noalias() = K.middleCols(c0, hd) * Q.middleCols(c0, hd).transpose();
        for (Index r = 0; r < N; ++r) {
            auto s = scores.col(r).array();
            s = s / score_divisor;
            const float m = s.maxCoeff();
            s = (s - m).exp();
            const float total = s.sum();
            s = s / total;
        }
        A.middleCols(c0, hd).noalias() = scores.transpose() * V.middleCols(c0, hd);
    }
    scores.resize(0, 0);
    kv_proj.resize(0, 0);
    q_proj.resize(0, 0);

    Eigen::Map<MatrixXf> X(x.data(), N, C);
    {
        MatrixXf Y(N, C);
        Y.noalias() = A * out_proj_weight.transpose();
        A.resize(0, 0);
        add_scaled_branch(X, Y, out_proj_bias, gamma_1);
    }

    {
        const Tensor<float, 3> xn = layer_norm(x, norm_ff_weight, norm_ff_bias, eps);
        const Eigen::Map<const MatrixXf> Xn(xn.data(), N, C);
        MatrixXf H(N, linear1_weight.rows());
        H.noalias() = Xn * linear1_weight.transpose();
        for (Index j = 0; j < H.cols(); ++j) {
            auto v = H.col(j).array();
            v += linear1_bias(j);
            v = (v * 0.5f) * ((v * 0.70710677f).erf() + 1.0f);
        }
        MatrixXf F(N, C);
        F.noalias() = H * linear2_weight.transpose();
        add_scaled_branch(X, F, linear2_bias, gamma_2);
    }

    // norm_out: one group over all N * C values, affine per channel.
    auto all = const_array_map(x.data(), N * C);
    const float mean = all.sum() / static_cast<float>(N * C);
    const float var = (all - mean).square().sum() / static_cast<float>(N * C - 1);
    const float stddev = std::sqrt(var + eps);
    for (Index c = 0; c < C; ++c)
        X.col(c).array() = ((X.col(c).array() - mean) / stddev) * norm_out_weight(c) + norm_out_bias(c);
}

} // namespace korvelcore
