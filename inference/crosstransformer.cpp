#include "inference/crosstransformer.hpp"

#include "layers/layers.hpp"
#include "conv/shape_check.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

using Eigen::Index;
using Eigen::MatrixXf;
using Tensor3 = Eigen::Tensor<float, 3>;

namespace {

// pe (height * width, d_model), one row per token h + height * w, as the tokens are laid out:
// channels [0, d_model/2) encode the width position, channels [d_model/2, d_model) the height
// position, sine on even and cosine on odd channels.
MatrixXf create_2d_sin_embedding(int d_model, int height, int width, float max_period) {
    if (d_model % 4 != 0) {
        std::cerr << "Cannot use sin/cos positional encoding with odd dimension" << std::endl;
        std::exit(1);
    }
    const int half = d_model / 2;
    const int quarter = d_model / 4;
    const float k = -std::log(max_period) / static_cast<float>(half);
    MatrixXf pe(height * width, d_model);
    for (int i = 0; i < quarter; ++i) {
        const float div = std::exp(static_cast<float>(2 * i) * k);
        for (int w = 0; w < width; ++w) {
            const float a = div * static_cast<float>(w);
            const float s = std::sin(a), c = std::cos(a);
            for (int h = 0; h < height; ++h) {
                pe(h + height * w, 2 * i) = s;
                pe(h + height * w, 2 * i + 1) = c;
            }
        }
        for (int h = 0; h < height; ++h) {
            const float a = div * static_cast<float>(h);
            const float s = std::sin(a), c = std::cos(a);
            for (int w = 0; w < width; ++w) {
                pe(h + height * w, half + 2 * i) = s;
                pe(h + height * w, half + 2 * i + 1) = c;
            }
        }
    }
    return pe;
}

// emb (steps, d_model): cosines in the first half of the channels, sines in the second, the
// frequencies spaced by the exponent m / (half - 1).
MatrixXf create_1d_sin_embedding(int d_model, int steps) {
    const int half = d_model / 2;
    MatrixXf emb(steps, d_model);
    for (int m = 0; m < half; ++m) {
        const float e = static_cast<float>(m) / static_cast<float>(half - 1);
        const float d = std::pow(10000.0f, e);
        for (int t = 0; t < steps; ++t) {
            const float a = static_cast<float>(t) / d;
            emb(t, m) = std::cos(a);
            emb(t, half + m) = std::sin(a);
        }
    }
    return emb;
}

// dst (cols, rows) = src (rows, cols) transposed, both column-major. Done in small tiles: a
// whole-matrix transpose writes consecutive values a column apart, each to another cache line
// and, for the token matrices, another page, and is several times slower.
void transpose_into(float *dst, const float *src, Index rows, Index cols) {
    constexpr Index tile = 16;
    const Eigen::Map<const MatrixXf> s(src, rows, cols);
    Eigen::Map<MatrixXf> d(dst, cols, rows);
    for (Index c0 = 0; c0 < cols; c0 += tile)
        for (Index r0 = 0; r0 < rows; r0 += tile) {
            const Index nr = std::min(tile, rows - r0), nc = std::min(tile, cols - c0);
            d.block(c0, r0, nc, nr) = s.block(r0, c0, nr, nc).transpose();
        }
}

// (1, C, N) or (C, F, T) with N = F T, channels fastest -> the token sequence (1, N, C).
Tensor3 to_tokens(const Tensor3 &x, Index channels) {
    const Index n = x.size() / channels;
    Tensor3 seq(1, n, channels);
    transpose_into(seq.data(), x.data(), channels, n);
    return seq;
}

// The token sequence (1, N, C) -> (1, C, N).
Tensor3 from_tokens(const Tensor3 &seq) {
    const Index n = seq.dimension(1), channels = seq.dimension(2);
    Tensor3 x(1, channels, n);
    transpose_into(x.data(), seq.data(), n, channels);
    return x;
}

void self_attention_layer(const korvelcore::crosstransformer_base &ct, int s, Tensor3 &x) {
    korvelcore::common_encoder_layer(
        x, x, ct.self_norm1_weight[s], ct.self_norm1_bias[s], ct.self_norm1_weight[s],
        ct.self_norm1_bias[s], ct.self_attn_in_proj_weight[s], ct.self_attn_in_proj_bias[s],
        ct.self_attn_out_proj_weight[s], ct.self_attn_out_proj_bias[s], ct.self_gamma_1_scale[s],
        ct.self_norm2_weight[s], ct.self_norm2_bias[s], ct.self_linear1_weight[s],
        ct.self_linear1_bias[s], ct.self_linear2_weight[s], ct.self_linear2_bias[s],
        ct.self_gamma_2_scale[s], ct.self_norm_out_weight[s], ct.self_norm_out_bias[s], 8, 1e-5f,
        true);
}

void cross_attention_layer(const korvelcore::crosstransformer_base &ct, int q, Tensor3 &x,
                           const Tensor3 &kv) {
    korvelcore::common_encoder_layer(
        x, kv, ct.cross_norm1_weight[q], ct.cross_norm1_bias[q], ct.cross_norm2_weight[q],
        ct.cross_norm2_bias[q], ct.cross_attn_in_proj_weight[q], ct.cross_attn_in_proj_bias[q],
        ct.cross_attn_out_proj_weight[q], ct.cross_attn_out_proj_bias[q],
        ct.cross_gamma_1_scale[q], ct.cross_norm3_weight[q], ct.cross_norm3_bias[q],
        ct.cross_linear1_weight[q], ct.cross_linear1_bias[q], ct.cross_linear2_weight[q],
        ct.cross_linear2_bias[q], ct.cross_gamma_2_scale[q], ct.cross_norm_out_weight[q],
        ct.cross_norm_out_bias[q], 8, 1e-5f, false);
}

} // namespace

namespace korvelcore {

void apply_crosstransformer(const korvel_model &model, Tensor3 &x, Tensor3 &xt,
                            progress_callback callback, float progress, float share) {
    const char *function = "apply_crosstransformer";
    const Index c = x.dimension(0);                          // 512 or 384
    const Index f = x.dimension(1), t = x.dimension(2);      // 8, 336
    const Index n = f * t;                                   // 2688 frequency tokens
    // Its layers read the transformer's weights at the width of the tokens; both branches must
    // have it. Only a loaded model holds a transformer.
    if (!model.crosstransformer)
        refuse_shape(function, "cross-transformer", "missing",
                     "one of width " + std::to_string(c) + ", as loading makes it");
    const crosstransformer_base &ct = *model.crosstransformer;
    const Index width = ct.norm_in_weight.dimension(0);
    require_extents(function, "x", x, {width, f, t});
    require_extents(function, "xt", xt, {1, width, xt.dimension(2)});
    auto v = [&](int k) { return progress + (static_cast<float>(k) * share) * 0.03846154f; };
    callback(v(8), "Applying crosstransformer");

    const MatrixXf pe = create_2d_sin_embedding(static_cast<int>(c), static_cast<int>(f),
                                                static_cast<int>(t), 10000.0f); // (F T, C)
    x = to_tokens(x, c); // (1, F T, C), token f + F t
    x = layer_norm(x, ct.norm_in_weight, ct.norm_in_bias, 1e-5f);
    Eigen::Map<MatrixXf>(x.data(), n, c) += pe;
    callback(v(8), "Freq (crosstransformer): norm + pos_embed");

    const Index c_t = xt.dimension(1), steps = xt.dimension(2); // 512 or 384, 1344
    const MatrixXf emb = create_1d_sin_embedding(static_cast<int>(c_t),
                                                 static_cast<int>(steps)); // (T', C)
    xt = to_tokens(xt, c_t);                                                // (1, T', C)
    xt = layer_norm(xt, ct.norm_in_t_weight, ct.norm_in_t_bias, 1e-5f);
    Eigen::Map<MatrixXf>(xt.data(), steps, c_t) += emb;
    callback(v(8), "Time (crosstransformer): norm + pos_embed");

    // Even layers attend within each branch; odd layers pair the branches, each side seeing
    // the other as it was after the previous layer.
    for (int layer = 0; layer < 5; ++layer) {
        const std::string number = std::to_string(layer);
        if (layer % 2 == 0) {
            self_attention_layer(ct, layer / 2, x);
            callback(v(9 + 2 * layer), "Freq (crosstransformer): layer " + number);
            self_attention_layer(ct, layer / 2 + 3, xt);
            callback(v(10 + 2 * layer), "Time (crosstransformer): layer " + number);
        } else {
            const Tensor3 x_before = x;
            cross_attention_layer(ct, (layer - 1) / 2, x, xt);
            callback(v(9 + 2 * layer), "Freq (crosstransformer): layer " + number);
            cross_attention_layer(ct, (layer - 1) / 2 + 2, xt, x_before);
            callback(v(10 + 2 * layer), "Time (crosstransformer): layer " + number);
        }
    }

    xt = from_tokens(xt); // (1, C, T')
    x = from_tokens(x);   // (1, C, F T), laid out as (C, F, T)
}

} // namespace korvelcore
