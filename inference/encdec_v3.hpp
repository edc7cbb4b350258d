#ifndef KORVEL_INFERENCE_ENCDEC_V3_HPP
#define KORVEL_INFERENCE_ENCDEC_V3_HPP

#include "inference/korvel_v3_segment_buffers.hpp"
#include "model/korvel_v3_model.hpp"

#include <unsupported/Eigen/CXX11/Tensor>

// Encoder and decoder levels of the third-generation network. Frequency-branch tensors are
// (channels, frequency rows, frames), time-branch tensors (1, channels, samples). Each function
// writes its result into `out`, which takes the result's shape; the common decoders and time
// decoder 0 read their crop length from `out`, which must therefore arrive at its final shape.
// A crop longer than the transposed convolution's output past its first two steps, a skip that
// does not match what it is added to, a level or branch out of range, or normalisation weights
// other than the channels' are refused (exit status 1).
namespace korvelcore_v3 {

namespace groupnorm {

// Normalisation over `num_groups` groups of consecutive channels of x (d0, C, T), each
// group's statistics pooled over all of dim 0 and all T, then `activation` per element.
Eigen::Tensor<float, 3> generalized_group_norm(const Eigen::Tensor<float, 3> &x,
                                               const Eigen::Tensor<float, 1> &weight,
                                               const Eigen::Tensor<float, 1> &bias, int num_groups,
                                               float eps, float (*activation)(float));

// generalized_group_norm followed by the exact GELU.
Eigen::Tensor<float, 3> group_norm_fused_gelu(const Eigen::Tensor<float, 3> &x,
                                              const Eigen::Tensor<float, 1> &weight,
                                              const Eigen::Tensor<float, 1> &bias, int num_groups,
                                              float eps);

} // namespace groupnorm

// Frequency encoder i = 0..3: (C_in, F, T) -> (C_i, F / 4, T).
void apply_freq_encoder_v3(const korvel_v3_model &model, int i, const Eigen::Tensor<float, 3> &x,
                           Eigen::Tensor<float, 3> &out);
// Time encoder i = 0..3: (1, C_in, L) -> (1, C_i, L_i).
void apply_time_encoder_v3(const korvel_v3_model &model, int i, const Eigen::Tensor<float, 3> &x,
                           Eigen::Tensor<float, 3> &out);
// Time encoder 4: (1, 384, 1344) -> (1, 768, 336), the frame rate of the frequency branch.
void apply_time_encoder_4(const korvel_v3_model &model, const Eigen::Tensor<float, 3> &x,
                          Eigen::Tensor<float, 3> &out);
// Frequency encoder 4: (384, 8, 336) plus time encoder 4's (1, 768, 336) -> (768, 1, 336).
void apply_freq_encoder_4(const korvel_v3_model &model, const Eigen::Tensor<float, 3> &x,
                          const Eigen::Tensor<float, 3> &x_time, Eigen::Tensor<float, 3> &out,
                          korvel_v3_segment_buffers &buffers);
// Shared encoder 5: (768, 1, 336) -> (1, 1536, 168).
void apply_shared_encoder_5(const korvel_v3_model &model, const Eigen::Tensor<float, 3> &x,
                            Eigen::Tensor<float, 3> &out, korvel_v3_segment_buffers &buffers);
// Shared decoder 0: from the encoder-5 output (1, 1536, 168) alone -> (1, 768, 336); a skip of
// fewer than 168 steps is refused.
void apply_shared_decoder_0(const korvel_v3_model &model, Eigen::Tensor<float, 3> &out,
                            const Eigen::Tensor<float, 3> &skip);
// Frequency decoder 1: (1, 768, 336) with skip (768, 1, 336) -> (384, 8, 336); returns the
// gated activation (768, 1, 336), from which time decoder 0 starts the time branch.
Eigen::Tensor<float, 3> apply_freq_decoder_1(const korvel_v3_model &model,
                                             const Eigen::Tensor<float, 3> &x,
                                             Eigen::Tensor<float, 3> &out,
                                             const Eigen::Tensor<float, 3> &skip);
// Time decoder 0: frequency decoder 1's gated activation (768, 1, 336) -> (1, 384, out's length).
void apply_time_decoder_0(const korvel_v3_model &model, const Eigen::Tensor<float, 3> &x,
                          Eigen::Tensor<float, 3> &out);
// Frequency decoders 2..5 (branch 0) and time decoders 1..4 (branch 1), level 0..3.
void apply_common_decoder(const korvel_v3_model &model, int branch, int level,
                          const Eigen::Tensor<float, 3> &x, Eigen::Tensor<float, 3> &out,
                          const Eigen::Tensor<float, 3> &skip);

} // namespace korvelcore_v3

#endif
