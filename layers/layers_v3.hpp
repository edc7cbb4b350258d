#ifndef KORVEL_LAYERS_LAYERS_V3_HPP
#define KORVEL_LAYERS_LAYERS_V3_HPP

#include "layers/deep_branch_state.hpp"
#include "model/korvel_v3_model.hpp"

#include <unsupported/Eigen/CXX11/Tensor>

namespace korvelcore_v3 {

// Residual dilated-convolution branch of encoder levels 0..3 (compression 4), in place:
// x (B, C_level, T) becomes (B, C_level, crop_length), 1 <= crop_length <= T. Another channel
// count or crop length is refused (exit status 1).
void apply_dconv_v3(const korvel_v3_model &model, Eigen::Tensor<float, 3> &x, int branch, int level,
                    int crop_length);

// Four-head attention over the time steps of x (B, C, T), each head scoring by scaled dot
// product plus a learned preference for near steps; adds its projected result to x.
// `decay_kernel` (4, >= T) holds the decay per unit of decay query at each distance;
// `channels` (192 or 384) is C; the projections are (C, C, 1) with C biases, the decay query
// (16, C, 1) with 16. Another channel count, a shorter kernel or other weights are refused.
void local_attention(Eigen::Tensor<float, 3> &x, const Eigen::Tensor<float, 3> &content_weight,
                     const Eigen::Tensor<float, 1> &content_bias,
                     const Eigen::Tensor<float, 3> &query_weight,
                     const Eigen::Tensor<float, 1> &query_bias,
                     const Eigen::Tensor<float, 3> &key_weight,
                     const Eigen::Tensor<float, 1> &key_bias,
                     const Eigen::Tensor<float, 3> &query_decay_weight,
                     const Eigen::Tensor<float, 1> &query_decay_bias,
                     const Eigen::Tensor<float, 2> &decay_kernel,
                     const Eigen::Tensor<float, 3> &proj_weight,
                     const Eigen::Tensor<float, 1> &proj_bias, int channels);

// Residual branch of encoder 4 (encoder_index 0, x (1, 768, 336)) and the shared encoder 5
// (encoder_index 1, x (1, 1536, 168)), with a bidirectional LSTM and local attention in each
// sub-layer; in place. The LSTM state lives in `state` and is cleared after each use; x must
// have the steps that state holds, and crop_length must be that length (anything else is
// refused).
void apply_dconv_v3_encoder_4_5(const korvel_v3_model &model, Eigen::Tensor<float, 3> &x,
                                int encoder_index, int crop_length, deep_branch_state &state);

} // namespace korvelcore_v3

#endif
