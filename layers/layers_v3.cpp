/*
 * Computes the residual dilated-convolution branches of the v3 model. The public functions check
 * indices and shapes, then pick a template by channel count. dconv_v3_level serves levels 0 to 3.
 * dconv_v3_deep serves encoders 4 and 5 and inserts an LSTM pass, a linear projection and local
 * attention between the first normalisation and the widening convolution. Each branch runs two
 * sub-layers: the second adds to the first's output and may shorten time to crop_length. The deep
 * branch reads and resets LSTM results in the caller's deep_branch_state and takes the decay
 * kernel from it.
 */
#include "layers/layers_v3.hpp"

#include "conv/conv.hpp"
#include "layers/layers.hpp"
#include "layers/lstm.hpp"
#include "conv/shape_check.hpp"

#include <cmath>
#include <limits>
#include <string>

using Eigen::MatrixXf;
using Eigen::Tensor;

namespace {

// Keeps the first `length` steps of dim 2.
Tensor<float, 3> crop_time(const Tensor<float, 3> &x, int length) {
    const Eigen::array<Eigen::Index, 3> offsets = {0, 0, 0};
    const Eigen::array<Eigen::Index, 3> extents = {x.dimension(0), x.dimension(1), length};
    return x.slice(offsets, extents);
}

// y + the first (y's length) steps of `residual`.
Tensor<float, 3> add_residual(const Tensor<float, 3> &y, const Tensor<float, 3> &residual) {
    // When the lengths differ, the residual is cut to y's length. For example, y of 8 steps plus a
    // 10-step residual adds residual steps 0 to 7.
    if (residual.dimension(2) == y.dimension(2)) return y + residual;
    return y + crop_time(residual, static_cast<int>(y.dimension(2)));
}

template <int C> // C = 48, 96, 192, 384; hidden width C / 4
void dconv_v3_level(const korvelcore_v3::korvel_v3_model &m, Tensor<float, 3> &x, int branch,
                    int level, int crop_length) {
    constexpr int H = C / 4;
    // The residual starts as the branch input. After the first sub-layer it becomes that
    // sub-layer's output, so the second sub-layer adds onto the first rather than onto x.
    Tensor<float, 3> residual = x;
    for (int s = 0; s < 2; ++s) {
        Tensor<float, 3> y;
        if (s == 0) {
            // The first two template arguments are the channel counts in and out: C narrows to the
            // hidden width H here and is widened to 2C by the second convolution.
            y = korvelcore::conv1d<C, H, 3, 1, 1, 1>(x, m.dconv_conv1_weight[branch][level][s],
                                                     m.dconv_conv1_bias[branch][level][s]);
        } else {
            y = korvelcore::conv1d<C, H, 3, 1, 2, 2>(x, m.dconv_conv1_weight[branch][level][s],
                                                     m.dconv_conv1_bias[branch][level][s]);
            // Only the second sub-layer shortens time, so the branch ends with crop_length steps.
            // For example, with T = 10 and crop_length = 8, y keeps steps 0 to 7 and add_residual
            // cuts the 10-step residual to match.
            if (y.dimension(2) != crop_length) y = crop_time(y, crop_length);
        }
        y = korvelcore::group_norm_fused_gelu(y, m.dconv_norm1_weight[branch][level][s],
                                              m.dconv_norm1_bias[branch][level][s], 1e-5f);
        y = korvelcore::conv1d<H, 2 * C, 1, 1, 0, 1>(y, m.dconv_conv2_weight[branch][level][s],
                                                     m.dconv_conv2_bias[branch][level][s]);
        // With num_groups 1, the statistics are taken over all channels and steps of each batch
        // row.
        y = korvelcore::group_norm(y, m.dconv_norm2_weight[branch][level][s],
                                   m.dconv_norm2_bias[branch][level][s], 1, 1e-5f);
        // Halving dim 1 turns the 2C channels back into C, which the scale vector and the residual
        // need.
        y = korvelcore::glu(y, 1);
        y = korvelcore::layer_scale(y, m.dconv_scale[branch][level][s]);
        x = add_residual(y, residual);
        if (s == 0) residual = x;
    }
}

template <int C> // C = 192 or 384
void local_attention_impl(Tensor<float, 3> &x, const Tensor<float, 3> &content_weight,
                          const Tensor<float, 1> &content_bias,
                          const Tensor<float, 3> &query_weight, const Tensor<float, 1> &query_bias,
                          const Tensor<float, 3> &key_weight, const Tensor<float, 1> &key_bias,
                          const Tensor<float, 3> &query_decay_weight,
                          const Tensor<float, 1> &query_decay_bias,
                          const Tensor<float, 2> &decay_kernel, const Tensor<float, 3> &proj_weight,
                          const Tensor<float, 1> &proj_bias) {
    // Four heads of C / 4 channels each, and four decay terms per head. The query-decay
    // convolution therefore has heads * terms = 16 outputs.
    constexpr int heads = 4, terms = 4, hd = C / heads;
    const int B = static_cast<int>(x.dimension(0));
    const int T = static_cast<int>(x.dimension(2));

    const Tensor<float, 3> query = korvelcore::conv1d<C, C, 1, 1, 0, 1>(x, query_weight, query_bias);
    const Tensor<float, 3> key = korvelcore::conv1d<C, C, 1, 1, 0, 1>(x, key_weight, key_bias);
    Tensor<float, 3> decay_query =
        korvelcore::conv1d<C, heads * terms, 1, 1, 0, 1>(x, query_decay_weight, query_decay_bias);
    const Tensor<float, 3> content = korvelcore::conv1d<C, C, 1, 1, 0, 1>(x, content_weight, content_bias);
    for (Eigen::Index i = 0; i < decay_query.size(); ++i) {
        float &v = decay_query.data()[i];
        // Maps each value into (0, 0.5). A logit of 0 gives 0.25.
        v = 0.5f / (std::exp(-v) + 1.0f); // half a sigmoid
    }
    // Scores are divided by the square root of the head width. For C = 192, hd = 48 and the
    // divisor is about 6.93.
    const float scale = static_cast<float>(std::sqrt(static_cast<double>(hd)));

    Tensor<float, 3> result(B, C, T); // (B, C, T)
    result.setZero();
    for (int b = 0; b < B; ++b) {
        // Query and result with time along the rows, so that the inner loops run over the
        // query time s, contiguous, while every sum keeps its order (ascending k, then t).
        MatrixXf queries(T, C), result_t = MatrixXf::Zero(T, C);
        // Copying the query transposed, as (T, C), makes each head channel a contiguous column
        // over query time.
        for (int s = 0; s < T; ++s)
            for (int c = 0; c < C; ++c) queries(s, c) = query(b, c, s);
        // One head at a time: scores, then weights in place, column t for key time t.
        MatrixXf weights(T, T); // (query time s, key time t)
        Eigen::VectorXf maxima(T), sums(T);
        for (int h = 0; h < heads; ++h) {
            for (int t = 0; t < T; ++t) {
                float *w = weights.col(t).data();
                for (int s = 0; s < T; ++s) w[s] = 0.0f;
                for (int k = 0; k < hd; ++k) {
                    const float kv = key(b, h * hd + k, t);
                    const float *q = queries.col(h * hd + k).data();
                    // Accumulates the dot product of query s and key t over the head's hd
                    // channels, one channel at a time.
                    for (int s = 0; s < T; ++s) w[s] += q[s] * kv;
                }
                for (int s = 0; s < T; ++s) {
                    const int d = std::abs(t - s);
                    float decay = 0.0f;
                    for (int f = 0; f < terms; ++f)
                        decay += decay_kernel(f, d) * decay_query(b, terms * h + f, s);
                    w[s] = w[s] / scale + decay;
                }
                // Writes the diagonal entry, where query time s equals key time t, after all the
                // other entries of the column are done. With T = 1 it is the only score: the max
                // is -100, exp(0) = 1, and the weight becomes 1.
                w[t] = -100.0f; // the position itself keeps a small finite weight
            }
            // Softmax over the key time t for every query time s.
            maxima.setConstant(-std::numeric_limits<float>::infinity());
            // The row maximum over all key times. Subtracting it keeps every exponent at or below
            // 0, and each row's sum at least 1.
            for (int t = 0; t < T; ++t) maxima = maxima.cwiseMax(weights.col(t));
            sums.setZero();
            for (int t = 0; t < T; ++t) {
                float *w = weights.col(t).data();
                for (int s = 0; s < T; ++s) {
                    w[s] = std::exp(w[s] - maxima(s));
                    sums(s) += w[s];
                }
            }
            for (int t = 0; t < T; ++t) weights.col(t).array() /= sums.array();

            // result_t(s, c) gains the sum over t of weight(s, t) * content(c, t), which is the
            // weighted average of content for head h.
            for (int t = 0; t < T; ++t)
                for (int k = 0; k < hd; ++k)
                    result_t.col(h * hd + k) += weights.col(t) * content(b, h * hd + k, t);
        }
        for (int s = 0; s < T; ++s)
            for (int c = 0; c < heads * hd; ++c) result(b, c, s) = result_t(s, c);
    }
    // The projected attention output is added to x, so x must already have C channels and T steps.
    x = x + korvelcore::conv1d<C, C, 1, 1, 0, 1>(result, proj_weight, proj_bias);
}

template <int C> // C = 768 (encoder 4) or 1536 (encoder 5)
void dconv_v3_deep(const korvelcore_v3::korvel_v3_model &m, Tensor<float, 3> &x, int e,
                   int crop_length, korvelcore_v3::deep_branch_state &state) {
    constexpr int H = C / 4;
    Tensor<float, 3> residual = x;
    for (int s = 0; s < 2; ++s) {
        Tensor<float, 3> y;
        if (s == 0) {
            y = korvelcore::conv1d<C, H, 3, 1, 1, 1>(x, m.encoder_4_5_dconv_conv1_weight[e][s],
                                                     m.encoder_4_5_dconv_conv1_bias[e][s]);
        } else {
            y = korvelcore::conv1d<C, H, 3, 1, 2, 2>(x, m.encoder_4_5_dconv_conv1_weight[e][s],
                                                     m.encoder_4_5_dconv_conv1_bias[e][s]);
            if (y.dimension(2) != crop_length) y = crop_time(y, crop_length);
        }
        y = korvelcore::group_norm_fused_gelu(y, m.encoder_4_5_dconv_norm1_weight[e][s],
                                              m.encoder_4_5_dconv_norm1_bias[e][s], 1e-5f);

        // Batch item 0 of y (1, H, T) is an H x T matrix; the LSTM wants time along the rows.
        const int T = static_cast<int>(y.dimension(2));
        // In Eigen's default column-major tensor layout, y(0, h, t) sits at h + H * t. An H x T
        // map therefore reads item 0 exactly; the entry check allows only one item.
        const MatrixXf M = Eigen::Map<const MatrixXf>(y.data(), H, T).transpose(); // (T, H)
        korvelcore_v3::lstm_forward(m, e, s, M, state, H);
        // The result is copied out of state before lstm_reset_zero clears that encoder's sub-layer
        // slot.
        MatrixXf L = state.lstm_output[e][s][1]; // (T, 2H)
        korvelcore_v3::lstm_reset_zero(e, s, state);
        // A (T, 2H) by (2H, H) product gives one H-wide row per step. The bias is then added to
        // every row.
        L = L * m.encoder_4_5_dconv_linear_weight[e][s].transpose(); // (T, H)
        L.rowwise() += m.encoder_4_5_dconv_linear_bias[e][s].transpose();
        // A skip connection around the LSTM and linear layer. The sum is written back through the
        // same column-major map into a fresh (1, H, T) tensor.
        L = M + L;
        y = Tensor<float, 3>(1, H, T);
        Eigen::Map<MatrixXf>(y.data(), H, T) = L.transpose();

        // H is 192 or 384 here, the two widths local attention is instantiated for.
        local_attention_impl<H>(y, m.encoder_4_5_dconv_content_weight[e][s],
                                m.encoder_4_5_dconv_content_bias[e][s],
                                m.encoder_4_5_dconv_query_weight[e][s],
                                m.encoder_4_5_dconv_query_bias[e][s],
                                m.encoder_4_5_dconv_key_weight[e][s],
                                m.encoder_4_5_dconv_key_bias[e][s],
                                m.encoder_4_5_dconv_query_decay_weight[e][s],
                                m.encoder_4_5_dconv_query_decay_bias[e][s], state.decay_kernel,
                                m.encoder_4_5_dconv_proj_weight[e][s],
                                m.encoder_4_5_dconv_proj_bias[e][s]);

        y = korvelcore::conv1d<H, 2 * C, 1, 1, 0, 1>(y, m.encoder_4_5_dconv_conv2_weight[e][s],
                                                     m.encoder_4_5_dconv_conv2_bias[e][s]);
        y = korvelcore::group_norm(y, m.encoder_4_5_dconv_norm2_weight[e][s],
                                   m.encoder_4_5_dconv_norm2_bias[e][s], 1, 1e-5f);
        y = korvelcore::glu(y, 1);
        y = korvelcore::layer_scale(y, m.encoder_4_5_dconv_scale[e][s]);
        x = add_residual(y, residual);
        if (s == 0) residual = x;
    }
}

// A projection of local attention: a one-tap convolution to `out` channels from C.
void require_projection(const char *function, const char *weight_name,
                        const Tensor<float, 3> &weight, const char *bias_name,
                        const Tensor<float, 1> &bias, Eigen::Index out, Eigen::Index C) {
    // A one-tap convolution weight is (out, C, 1), with one bias per output channel.
    korvelcore::require_extents(function, weight_name, weight, {out, C, 1});
    korvelcore::require_length(function, bias_name, bias, out);
}

// Distances up to T - 1 index the decay kernel's columns.
void require_decay_kernel(const char *function, const Tensor<float, 2> &decay_kernel,
                          Eigen::Index length) {
    // Four rows, one per decay term. There must be at least as many columns as the longest
    // distance plus one.
    if (decay_kernel.dimension(0) != 4 || decay_kernel.dimension(1) < length)
        korvelcore::refuse_shape(function, "decay kernel", korvelcore::extents_text(decay_kernel),
                                 "(4, at least " + std::to_string(length) + ")");
}

} // namespace

namespace korvelcore_v3 {

void apply_dconv_v3(const korvel_v3_model &model, Tensor<float, 3> &x, int branch, int level,
                    int crop_length) {
    const char *function = "apply_dconv_v3";
    korvelcore::require_index(function, "branch", branch, 2);
    korvelcore::require_index(function, "level", level, 4);
    // Each level doubles the channels: level 0 has 48, level 2 has 48 << 2 = 192, and level 3 has
    // 384, matching the switch below.
    korvelcore::require_channels(function, x, 48 << level);
    // The second sub-layer keeps the first crop_length steps of what it was given.
    korvelcore::require_crop_length(function, "crop length", crop_length, x.dimension(2));
    switch (level) {
    case 0: return dconv_v3_level<48>(model, x, branch, level, crop_length);
    case 1: return dconv_v3_level<96>(model, x, branch, level, crop_length);
    case 2: return dconv_v3_level<192>(model, x, branch, level, crop_length);
    case 3: return dconv_v3_level<384>(model, x, branch, level, crop_length);
    }
}

void local_attention(Tensor<float, 3> &x, const Tensor<float, 3> &content_weight,
                     const Tensor<float, 1> &content_bias, const Tensor<float, 3> &query_weight,
                     const Tensor<float, 1> &query_bias, const Tensor<float, 3> &key_weight,
                     const Tensor<float, 1> &key_bias, const Tensor<float, 3> &query_decay_weight,
                     const Tensor<float, 1> &query_decay_bias, const Tensor<float, 2> &decay_kernel,
                     const Tensor<float, 3> &proj_weight, const Tensor<float, 1> &proj_bias,
                     int channels) {
    const char *function = "local_attention";
    // Only these two widths have an instantiation. They give heads of 48 or 96 channels.
    if (channels != 192 && channels != 384)
        korvelcore::refuse_shape(function, "channel count", std::to_string(channels), "192 or 384");
    korvelcore::require_channels(function, x, channels);
    require_decay_kernel(function, decay_kernel, x.dimension(2));
    require_projection(function, "content_weight", content_weight, "content_bias", content_bias,
                       channels, channels);
    require_projection(function, "query_weight", query_weight, "query_bias", query_bias,
                       channels, channels);
    require_projection(function, "key_weight", key_weight, "key_bias", key_bias, channels,
                       channels);
    // 16 outputs: four heads times four decay terms.
    require_projection(function, "query_decay_weight", query_decay_weight, "query_decay_bias",
                       query_decay_bias, 16, channels);
    require_projection(function, "proj_weight", proj_weight, "proj_bias", proj_bias, channels,
                       channels);
    switch (channels) {
    case 192:
        return local_attention_impl<192>(x, content_weight, content_bias, query_weight, query_bias,
                                         key_weight, key_bias, query_decay_weight, query_decay_bias,
                                         decay_kernel, proj_weight, proj_bias);
    case 384:
        return local_attention_impl<384>(x, content_weight, content_bias, query_weight, query_bias,
                                         key_weight, key_bias, query_decay_weight, query_decay_bias,
                                         decay_kernel, proj_weight, proj_bias);
    }
}

void apply_dconv_v3_encoder_4_5(const korvel_v3_model &model, Tensor<float, 3> &x,
                                int encoder_index, int crop_length, deep_branch_state &state) {
    const char *function = "apply_dconv_v3_encoder_4_5";
    korvelcore::require_index(function, "encoder index", encoder_index, 2);
    // Both sub-layers run the LSTM over every step its state holds: one batch item of exactly
    // that many steps, uncropped.
    const Eigen::Index C = encoder_index == 0 ? 768 : 1536;
    // The LSTM state fixes the step count. The input must be one item of that length, and
    // crop_length must equal it, so the second sub-layer's crop can only remove steps the
    // convolution adds.
    const Eigen::Index T = state.lstm_output_per_direction[encoder_index][0][0][0].rows();
    korvelcore::require_extents(function, "input", x, {1, C, T});
    if (crop_length != T)
        korvelcore::refuse_shape(function, "crop length", std::to_string(crop_length),
                                 std::to_string(T));
    require_decay_kernel(function, state.decay_kernel, T);
    // Encoder 4 has 768 channels and encoder 5 has 1536, giving hidden widths 192 and 384.
    if (encoder_index == 0)
        dconv_v3_deep<768>(model, x, 0, crop_length, state);
    else
        dconv_v3_deep<1536>(model, x, 1, crop_length, state);
}

} // namespace korvelcore_v3
