#ifndef KORVEL_LAYERS_LAYERS_HPP
#define KORVEL_LAYERS_LAYERS_HPP

#include "model/korvel_model.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

namespace korvelcore {

// Every normalisation: ((v - mean) / sqrt(var + eps)) * weight + bias, var with divisor n - 1.
// Weights, biases and scales of another length than the table below gives, a group count
// outside 1 to C, a dim other than 0, 1 or 2, and an encoder layer's matrices of other shapes
// are refused (exit status 1) before anything is computed.

// (d0, d1, d2), each (i, j) normalised over dim 2; weight, bias (d2).
Tensor<float, 3> layer_norm(const Tensor<float, 3> &x, const Tensor<float, 1> &weight,
                            const Tensor<float, 1> &bias, float eps);

// (B, C, T), statistics per batch row and group of C / num_groups channels; weight, bias (C).
// Channels beyond num_groups * (C / num_groups) are left at 0.
Tensor<float, 3> group_norm(const Tensor<float, 3> &x, const Tensor<float, 1> &weight,
                            const Tensor<float, 1> &bias, int num_groups, float eps);

// One group per batch row, then exact GELU.
Tensor<float, 3> group_norm_fused_gelu(const Tensor<float, 3> &x, const Tensor<float, 1> &weight,
                                       const Tensor<float, 1> &bias, float eps);

// Halves dim (0, 1 or 2): first half * sigmoid(second half). An odd extent ends the process
// with "Dimension size must be evenly divisible by 2".
Tensor<float, 3> glu(const Tensor<float, 3> &x, int dim);

// (B, C, T) * scale(c).
Tensor<float, 3> layer_scale(const Tensor<float, 3> &x, const Tensor<float, 1> &scale);

// Residual dilated-convolution branch of one encoder/decoder level, in place on x (B, C, T)
// with C = 48 << level; x ends as (B, C, crop_length), 1 <= crop_length <= T. Any other level,
// C, branch, side or crop length is refused.
// branch: 0 frequency, 1 time; side: 0 encoder, 1 decoder.
void apply_dconv(const korvel_model &model, Tensor<float, 3> &x, int branch, int side, int level,
                 int crop_length);

// Pre-norm transformer encoder layer, in place on x (1, N, C). kv (1, N', C), N' >= 1, supplies
// keys and values when self_attention is false; for self-attention the caller passes x itself.
// num_heads divides C; the weights are those of width C: in_proj (3C, C), out_proj (C, C),
// linear1 (ff, C), linear2 (C, ff), every bias, scale and norm vector of its matrix's rows or C.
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
                          int num_heads, float eps, bool self_attention);

} // namespace korvelcore

#endif
