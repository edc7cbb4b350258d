/*
 * Runs the v3 network's encoder and decoder levels and the group normalisation they share.
 * Frequency tensors are (channels, rows, frames) and time tensors (1, channels, samples). Shuffles
 * move data between layouts so that each one-dimensional convolution or normalisation finds its
 * batch in dim 0, channels in dim 1 and the axis it works along in dim 2. Levels 0 to 3 of each
 * branch are template instances picked by level. The fourth levels join the time branch into the
 * frequency branch, and the fifth encoder and the first decoders work on that joined tensor. The
 * common and time-0 decoders crop to the extent the caller has already given out, so out must be
 * sized before those calls.
 */
#include "inference/encdec_v3.hpp"

#include "conv/conv.hpp"
#include "conv/gelu.hpp"
#include "layers/layers.hpp"
#include "layers/layers_v3.hpp"
#include "conv/shape_check.hpp"

#include <cmath>
#include <string>

using Eigen::Tensor;

namespace {

using shuffle3 = Eigen::array<int, 3>;

// The no-op activation for a plain group norm; the fused GELU variant also passes it and runs GELU
// afterwards over the whole result.
float identity(float v) { return v; }

// x restricted to [offset, offset + length) along dim `dim`, written into out.
void crop_into(Tensor<float, 3> &out, const Tensor<float, 3> &x, int dim, int offset, int length) {
    // Every other axis is kept whole. When length is read from out's own dimension, out keeps its
    // size: for 36 rows, offset 2 and length 32, rows 2 to 33 are kept.
    Eigen::array<Eigen::Index, 3> offsets = {0, 0, 0};
    Eigen::array<Eigen::Index, 3> extents = x.dimensions();
    offsets[dim] = offset;
    extents[dim] = length;
    out = x.slice(offsets, extents);
}

// C_in input channels become C. The output is (C, F/4, T) for an input of (C_in, F, T).
template <int C_in, int C>
void freq_encoder(const korvelcore_v3::korvel_v3_model &m, int i, const Tensor<float, 3> &x,
                  Tensor<float, 3> &out) {
    // The frames become the batch and the rows the convolved axis. Kernel 8, stride 4 and padding
    // 2 quarter the rows: 2048 gives (2048 + 4 - 8) / 4 + 1 = 512.
    Tensor<float, 3> a = x.shuffle(shuffle3{2, 0, 1}); // (T, C_in, F)
    a = korvelcore::conv1d_fused_gelu<C_in, C, 8, 4, 2, 1>(a, m.encoder_conv_weight[i],
                                                           m.encoder_conv_bias[i]); // (T, C, F/4)
    // The residual branch runs along the frames, with each row as its own batch item.
    Tensor<float, 3> b = a.shuffle(shuffle3{2, 1, 0}); // (F/4, C, T)
    korvelcore_v3::apply_dconv_v3(m, b, 0, i, static_cast<int>(b.dimension(2)));
    // Back to (T, C, F/4) for the 1x1 rewrite, which mixes channels only.
    a = b.shuffle(shuffle3{2, 1, 0});
    a = korvelcore::conv1d<C, 2 * C, 1, 1, 0, 1>(a, m.encoder_rewrite_weight[i],
                                                 m.encoder_rewrite_bias[i]); // (T, 2C, F/4)
    // Channels go first again so that the gate halves the doubled channel dim 0.
    const Tensor<float, 3> c = a.shuffle(shuffle3{1, 2, 0}); // (2C, F/4, T)
    out = korvelcore::glu(c, 0);                             // (C, F/4, T)
}

// crop_length is handed to the residual branch and is the level's output length for a full
// segment.
template <int C_in, int C>
void time_encoder(const korvelcore_v3::korvel_v3_model &m, int i, int crop_length,
                  const Tensor<float, 3> &x, Tensor<float, 3> &out) {
    // Kernel 8, stride 4 and padding 2 quarter the samples: 343980 gives (343980 + 4 - 8) / 4 + 1
    // = 85995.
    Tensor<float, 3> y = korvelcore::conv1d_fused_gelu<C_in, C, 8, 4, 2, 1>(
        x, m.tencoder_conv_weight[i], m.tencoder_conv_bias[i]); // (1, C, L/4)
    korvelcore_v3::apply_dconv_v3(m, y, 1, i, crop_length);
    y = korvelcore::conv1d<C, 2 * C, 1, 1, 0, 1>(y, m.tencoder_rewrite_weight[i],
                                                 m.tencoder_rewrite_bias[i]);
    out = korvelcore::glu(y, 1);
}

// Level 3 (C = 48) makes the separated outputs without GELU: 16 spectrum channels on the frequency
// branch or 8 waveform channels on the time branch. Other levels halve the channels, with GELU.
template <int C>
void common_decoder(const korvelcore_v3::korvel_v3_model &m, int branch, int level,
                    const Tensor<float, 3> &x, Tensor<float, 3> &out, const Tensor<float, 3> &skip) {
    constexpr bool last = C == 48;
    // The caller has checked that skip has x's extents.
    Tensor<float, 3> y = x + skip;
    // On the frequency branch the 3x3 rewrite spans rows and frames. The transposed convolution
    // (kernel 8, stride 4, along rows) turns F rows into 4F + 4. The crop keeps out's own row
    // count from row 2 on.
    if (branch == 0) {
        y = korvelcore::conv2d<C, 2 * C, 3, 3, 1, 1, 1, 1, 1, 1>(y, m.decoder_rewrite_weight[level],
                                                                 m.decoder_rewrite_bias[level]);
        y = korvelcore::glu(y, 0); // (C, F, T)
        if constexpr (last)
            y = korvelcore::conv2d_tr<C, 16, 8, 1, 4, 1, 0, 0, 1, 1>(
                y, m.decoder_conv_tr_weight[level], m.decoder_conv_tr_bias[level]);
        else
            y = korvelcore::conv2d_tr_fused_gelu<C, C / 2, 8, 1, 4, 1, 0, 0, 1, 1>(
                y, m.decoder_conv_tr_weight[level], m.decoder_conv_tr_bias[level]);
        // (C/2, 4F + 4, T)
        crop_into(out, y, 1, 2, static_cast<int>(out.dimension(1)));
    } else {
        // On the time branch the kernel-3, padding-1 rewrite keeps the length. The transposed
        // convolution turns L samples into 4L + 4, and the crop keeps out's own length from sample
        // 2 on.
        y = korvelcore::conv1d<C, 2 * C, 3, 1, 1, 1>(y, m.tdecoder_rewrite_weight[level],
                                                     m.tdecoder_rewrite_bias[level]);
        y = korvelcore::glu(y, 1); // (1, C, L)
        if constexpr (last)
            y = korvelcore::conv1d_tr<C, 8, 8, 4, 0, 1>(y, m.tdecoder_conv_tr_weight[level],
                                                        m.tdecoder_conv_tr_bias[level]);
        else
            y = korvelcore::conv1d_tr_fused_gelu<C, C / 2, 8, 4, 0, 1>(
                y, m.tdecoder_conv_tr_weight[level], m.tdecoder_conv_tr_bias[level]);
        // (1, C/2, 4L + 4)
        crop_into(out, y, 2, 2, static_cast<int>(out.dimension(2)));
    }
}

// generalized_group_norm once its arguments are known to fit.
Tensor<float, 3> pooled_group_norm(const Tensor<float, 3> &x, const Tensor<float, 1> &weight,
                                   const Tensor<float, 1> &bias, int num_groups, float eps,
                                   float (*activation)(float)) {
    // Each group has one mean and one deviation, pooled over every batch item in d0, the group's
    // channels and all steps. Weight and bias still apply per channel. For (8, 384, 336) with 4
    // groups that is 96 channels and 8 * 96 * 336 = 258048 values per group.
    const Eigen::Index d0 = x.dimension(0), C = x.dimension(1), T = x.dimension(2);
    Tensor<float, 3> result(d0, C, T);
    result.setZero();
    // Integer division: channels past the last whole group are never written and stay 0 from
    // setZero.
    const Eigen::Index per_group = C / num_groups;
    // Eigen's own (aligned) storage: the vectorised sums then run in the same order whatever
    // the allocator returns, so equal inputs give equal results.
    Eigen::ArrayXf set(d0 * per_group * T);
    for (int g = 0; g < num_groups; ++g) {
        const Eigen::Index c0 = g * per_group;
        // Contiguous copy of the group's values: for d0 = 1 its storage is one block already.
        Eigen::Index n = 0;
        for (Eigen::Index t = 0; t < T; ++t)
            for (Eigen::Index c = c0; c < c0 + per_group; ++c)
                for (Eigen::Index b = 0; b < d0; ++b) set(n++) = x(b, c, t);
        const float mean = set.sum() / static_cast<float>(n);
        // The variance divides by n - 1, the sample estimate, not by n.
        const float var = (set - mean).square().sum() / static_cast<float>(n - 1);
        const float std = std::sqrt(var + eps);
        for (Eigen::Index t = 0; t < T; ++t)
            for (Eigen::Index c = c0; c < c0 + per_group; ++c)
                for (Eigen::Index b = 0; b < d0; ++b)
                    result(b, c, t) = activation(((x(b, c, t) - mean) / std) * weight(c) + bias(c));
    }
    return result;
}

// Rows or samples that a kernel-8, stride-4 transposed convolution makes of `length`, past the
// two that a decoder's crop skips at the start.
Eigen::Index steps_after_offset(Eigen::Index length) { return (length - 1) * 4 + 8 - 2; }

} // namespace

namespace korvelcore_v3 {

namespace groupnorm {

// Requires weight and bias of x's channel count and a group count from 1 to that count, then
// normalises and applies activation to every written value.
Tensor<float, 3> generalized_group_norm(const Tensor<float, 3> &x, const Tensor<float, 1> &weight,
                                        const Tensor<float, 1> &bias, int num_groups, float eps,
                                        float (*activation)(float)) {
    korvelcore::require_group_norm("generalized_group_norm", x, weight, bias, num_groups);
    return pooled_group_norm(x, weight, bias, num_groups, eps, activation);
}

Tensor<float, 3> group_norm_fused_gelu(const Tensor<float, 3> &x, const Tensor<float, 1> &weight,
                                       const Tensor<float, 1> &bias, int num_groups, float eps) {
    korvelcore::require_group_norm("group_norm_fused_gelu", x, weight, bias, num_groups);
    // GELU over the finished result, in one loop that vectorises; channels past the last whole
    // group hold 0, which GELU keeps.
    Tensor<float, 3> result = pooled_group_norm(x, weight, bias, num_groups, eps, identity);
    // GELU runs over the whole buffer at once, including the channels left at 0.
    korvelcore::gelu_in_place(result.data(), result.size());
    return result;
}

} // namespace groupnorm

void apply_freq_encoder_v3(const korvel_v3_model &model, int i, const Tensor<float, 3> &x,
                           Tensor<float, 3> &out) {
    // Only levels 0 to 3 pass. The channels double from 48 at each level, and level 0 reads the 4
    // input channels.
    korvelcore::require_index("apply_freq_encoder_v3", "level", i, 4);
    switch (i) {
    case 0: return freq_encoder<4, 48>(model, i, x, out);
    case 1: return freq_encoder<48, 96>(model, i, x, out);
    case 2: return freq_encoder<96, 192>(model, i, x, out);
    case 3: return freq_encoder<192, 384>(model, i, x, out);
    }
}

void apply_time_encoder_v3(const korvel_v3_model &model, int i, const Tensor<float, 3> &x,
                           Tensor<float, 3> &out) {
    // Only levels 0 to 3 pass. Level 0 reads the 2 input channels.
    korvelcore::require_index("apply_time_encoder_v3", "level", i, 4);
    // The lengths that the strided convolution gives for a 343980-sample segment.
    switch (i) {
    case 0: return time_encoder<2, 48>(model, i, 85995, x, out);
    case 1: return time_encoder<48, 96>(model, i, 21499, x, out);
    case 2: return time_encoder<96, 192>(model, i, 5375, x, out);
    case 3: return time_encoder<192, 384>(model, i, 1344, x, out);
    }
}

void apply_time_encoder_4(const korvel_v3_model &model, const Tensor<float, 3> &x,
                          Tensor<float, 3> &out) {
    // This path has no entry check. Kernel 8, stride 4 and padding 2 take level 3's 1344 samples
    // to (1344 + 4 - 8) / 4 + 1 = 336, the frequency branch's frame count.
    out = korvelcore::conv1d<384, 768, 8, 4, 2, 1>(x, model.tencoder_4_conv_weight,
                                                   model.tencoder_4_conv_bias); // (1, 768, 336)
}

void apply_freq_encoder_4(const korvel_v3_model &model, const Tensor<float, 3> &x,
                          const Tensor<float, 3> &x_time, Tensor<float, 3> &out,
                          korvel_v3_segment_buffers &buffers) {
    // The 8-row kernel spans all 8 frequency rows.
    Tensor<float, 3> y = korvelcore::conv2d<384, 768, 8, 1, 4, 1, 0, 0, 1, 1>(
        x, model.encoder_4_conv_weight, model.encoder_4_5_conv_bias[0]); // (768, 1, 336)
    // The time branch joins the frequency branch here, and must match it step for step.
    korvelcore::require_extents("apply_freq_encoder_4", "x_time", x_time,
                                {y.dimension(1), y.dimension(0), y.dimension(2)});
    // The frequency result is moved into time layout so that the sum pairs each channel and frame
    // with the time branch's.
    const Tensor<float, 3> z = y.shuffle(shuffle3{1, 0, 2}) + x_time; // (1, 768, 336)
    // Four groups of 192 channels, each pooled over 192 * 336 values.
    y = groupnorm::group_norm_fused_gelu(z, model.encoder_4_5_norm1_weight[0],
                                         model.encoder_4_5_norm1_bias[0], 4, 1e-5f);
    // Index 0 of the shared encoder 4/5 arrays belongs to this level; index 1 belongs to encoder
    // 5.
    apply_dconv_v3_encoder_4_5(model, y, 0, static_cast<int>(z.dimension(2)), buffers);
    y = korvelcore::conv1d<768, 1536, 1, 1, 0, 1>(y, model.encoder_4_5_rewrite_weight[0],
                                                  model.encoder_4_5_rewrite_bias[0]); // (1, 1536, 336)
    // The plain norm before the gate has no activation.
    y = korvelcore::group_norm(y, model.encoder_4_5_norm2_weight[0], model.encoder_4_5_norm2_bias[0],
                               4, 1e-5f);
    // Back to frequency layout, so the gate halves dim 0 and out has a single row.
    const Tensor<float, 3> w = y.shuffle(shuffle3{1, 0, 2}); // (1536, 1, 336)
    out = korvelcore::glu(w, 0);                             // (768, 1, 336)
}

void apply_shared_encoder_5(const korvel_v3_model &model, const Tensor<float, 3> &x,
                            Tensor<float, 3> &out, korvel_v3_segment_buffers &buffers) {
    // Frequency layout (768, 1, 336) in, time layout out.
    Tensor<float, 3> y = x.shuffle(shuffle3{1, 0, 2}); // (1, 768, 336)
    // Kernel 4, stride 2 and padding 1 halve the steps: (336 + 2 - 4) / 2 + 1 = 168.
    y = korvelcore::conv1d<768, 1536, 4, 2, 1, 1>(y, model.encoder_5_conv_weight,
                                                  model.encoder_4_5_conv_bias[1]); // (1, 1536, 168)
    y = groupnorm::group_norm_fused_gelu(y, model.encoder_4_5_norm1_weight[1],
                                         model.encoder_4_5_norm1_bias[1], 4, 1e-5f);
    apply_dconv_v3_encoder_4_5(model, y, 1, static_cast<int>(y.dimension(2)), buffers);
    y = korvelcore::conv1d<1536, 3072, 1, 1, 0, 1>(y, model.encoder_4_5_rewrite_weight[1],
                                                   model.encoder_4_5_rewrite_bias[1]);
    y = korvelcore::group_norm(y, model.encoder_4_5_norm2_weight[1], model.encoder_4_5_norm2_bias[1],
                               4, 1e-5f);
    // The result stays in time layout, so the gate halves dim 1.
    out = korvelcore::glu(y, 1); // (1, 1536, 168)
}

// Takes no x: skip, the fifth encoder's output, is the only input. out is fully replaced by a (B,
// 768, 336) slice.
void apply_shared_decoder_0(const korvel_v3_model &model, Tensor<float, 3> &out,
                            const Tensor<float, 3> &skip) {
    // Its transposed convolution makes 2 L + 2 steps of L, of which 336 are kept from the second:
    // L must be at least 168.
    if (skip.dimension(1) != 1536 || skip.dimension(2) < 168)
        korvelcore::refuse_shape("apply_shared_decoder_0", "skip", korvelcore::extents_text(skip),
                                 "(B, 1536, at least 168)");
    // Kernel 3 with padding 1 keeps the 168 steps.
    Tensor<float, 3> y = korvelcore::conv1d<1536, 3072, 3, 1, 1, 1>(
        skip, model.decoder_0_rewrite_weight, model.decoder_0_1_rewrite_bias[0]); // (1, 3072, 168)
    y = groupnorm::generalized_group_norm(y, model.decoder_0_1_norm1_weight[0],
                                          model.decoder_0_1_norm1_bias[0], 4, 1e-5f, identity);
    y = korvelcore::glu(y, 1); // (1, 1536, 168)
    // The transposed convolution with kernel 4 and stride 2 makes (168 - 1) * 2 + 4 = 338 steps.
    y = korvelcore::conv1d_tr<1536, 768, 4, 2, 0, 1>(y, model.decoder_0_conv_tr_weight,
                                                     model.decoder_0_1_conv_tr_bias[0]); // (1, 768, 338)
    y = groupnorm::group_norm_fused_gelu(y, model.decoder_0_1_norm2_weight[0],
                                         model.decoder_0_1_norm2_bias[0], 4, 1e-5f);
    // Keeps steps 1 to 336 and drops one at each end of 338.
    crop_into(out, y, 2, 1, 336); // (1, 768, 336)
}

// x is in time layout (1, 768, 336) and skip in frequency layout (768, 1, 336), so the check swaps
// x's first two extents.
Tensor<float, 3> apply_freq_decoder_1(const korvel_v3_model &model, const Tensor<float, 3> &x,
                                      Tensor<float, 3> &out, const Tensor<float, 3> &skip) {
    korvelcore::require_extents("apply_freq_decoder_1", "skip", skip,
                                {x.dimension(1), x.dimension(0), x.dimension(2)});
    Tensor<float, 3> y = x.shuffle(shuffle3{1, 0, 2}) + skip; // (768, 1, 336)
    // The single row is padded by one on each side, so only the kernel's middle row meets data.
    y = korvelcore::conv2d<768, 1536, 3, 3, 1, 1, 1, 1, 1, 1>(y, model.decoder_1_rewrite_weight,
                                                              model.decoder_0_1_rewrite_bias[1]);
    // The normalisation needs channels in dim 1.
    Tensor<float, 3> z = y.shuffle(shuffle3{1, 0, 2}); // (1, 1536, 336)
    z = groupnorm::generalized_group_norm(z, model.decoder_0_1_norm1_weight[1],
                                          model.decoder_0_1_norm1_bias[1], 4, 1e-5f, identity);
    y = z.shuffle(shuffle3{1, 0, 2});               // (1536, 1, 336)
    // gated is returned to the caller as well as being fed on.
    Tensor<float, 3> gated = korvelcore::glu(y, 0); // (768, 1, 336)
    // One row through kernel 8 and stride 4 gives (1 - 1) * 4 + 8 = 8 rows.
    y = korvelcore::conv2d_tr<768, 384, 8, 1, 4, 1, 0, 0, 1, 1>(
        gated, model.decoder_1_conv_tr_weight, model.decoder_0_1_conv_tr_bias[1]); // (384, 8, 336)
    // The statistics pool the 8 frequency rows with the group's channels.
    z = y.shuffle(shuffle3{1, 0, 2}); // (8, 384, 336)
    z = groupnorm::group_norm_fused_gelu(z, model.decoder_0_1_norm2_weight[1],
                                         model.decoder_0_1_norm2_bias[1], 4, 1e-5f);
    // Back to frequency layout (384, 8, 336).
    out = z.shuffle(shuffle3{1, 0, 2}); // (384, 8, 336)
    return gated;
}

void apply_time_decoder_0(const korvel_v3_model &model, const Tensor<float, 3> &x,
                          Tensor<float, 3> &out) {
    // x is in frequency layout (768, 1, 336). out must already hold 1 to 4 * 336 + 2 = 1346
    // samples.
    korvelcore::require_crop_length("apply_time_decoder_0", "out's length", out.dimension(2),
                                    steps_after_offset(x.dimension(2)));
    const Tensor<float, 3> a = x.shuffle(shuffle3{1, 0, 2}); // (1, 768, 336)
    // (336 - 1) * 4 + 8 = 1348 samples.
    Tensor<float, 3> y = korvelcore::conv1d_tr<768, 384, 8, 4, 0, 1>(
        a, model.tdecoder_0_conv_tr_weight, model.tdecoder_0_conv_tr_bias); // (1, 384, 1348)
    y = groupnorm::group_norm_fused_gelu(y, model.tdecoder_0_norm2_weight,
                                         model.tdecoder_0_norm2_bias, 4, 1e-5f);
    // For an out of 1344 samples, samples 2 to 1345 are kept.
    crop_into(out, y, 2, 2, static_cast<int>(out.dimension(2))); // (1, 384, 1344)
}

void apply_common_decoder(const korvel_v3_model &model, int branch, int level,
                          const Tensor<float, 3> &x, Tensor<float, 3> &out,
                          const Tensor<float, 3> &skip) {
    const char *function = "apply_common_decoder";
    // The branch is 0 for frequency and 1 for time.
    korvelcore::require_index(function, "branch", branch, 2);
    korvelcore::require_index(function, "level", level, 4);
    // The crop bound is 4n + 2, with n the rows or samples: 8 rows can give up to 34, and 1344
    // samples up to 5378.
    korvelcore::require_extents(function, "skip", skip, x.dimensions());
    // The crop keeps out's own rows (frequency) or samples (time) from the third on.
    if (branch == 0)
        korvelcore::require_crop_length(function, "out's row count", out.dimension(1),
                                        steps_after_offset(x.dimension(1)));
    else
        korvelcore::require_crop_length(function, "out's length", out.dimension(2),
                                        steps_after_offset(x.dimension(2)));
    // The level picks the input channel count, 384 >> level.
    switch (level) {
    case 0: return common_decoder<384>(model, branch, level, x, out, skip);
    case 1: return common_decoder<192>(model, branch, level, x, out, skip);
    case 2: return common_decoder<96>(model, branch, level, x, out, skip);
    case 3: return common_decoder<48>(model, branch, level, x, out, skip);
    }
}

} // namespace korvelcore_v3
