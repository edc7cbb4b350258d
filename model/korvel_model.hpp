#ifndef KORVEL_MODEL_KORVEL_MODEL_HPP
#define KORVEL_MODEL_KORVEL_MODEL_HPP

#include "model/encoder_weights.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>
#include <memory>

namespace korvelcore {

using Eigen::MatrixXf;
using Eigen::Tensor;
using Eigen::VectorXf;

// Weights of the cross-domain transformer. Arrays of 6 belong to the self-attention layers
// (frequency 0..2, time 3..5), arrays of 4 to the cross-attention layers (frequency 0..1,
// time 2..3).
class crosstransformer_base {
  public:
    crosstransformer_base(int d, int d3, int ff);
    virtual ~crosstransformer_base();

    Tensor<float, 1> norm_in_weight, norm_in_bias;     // (d)
    Tensor<float, 1> norm_in_t_weight, norm_in_t_bias; // (d)

    MatrixXf self_attn_in_proj_weight[6];  // (d3, d)
    VectorXf self_attn_in_proj_bias[6];    // (d3)
    MatrixXf self_attn_out_proj_weight[6]; // (d, d)
    VectorXf self_attn_out_proj_bias[6];   // (d)
    MatrixXf self_linear1_weight[6];       // (ff, d)
    VectorXf self_linear1_bias[6];         // (ff)
    MatrixXf self_linear2_weight[6];       // (d, ff)
    VectorXf self_linear2_bias[6];         // (d)
    Tensor<float, 1> self_norm1_weight[6], self_norm1_bias[6];
    Tensor<float, 1> self_norm2_weight[6], self_norm2_bias[6];
    Tensor<float, 1> self_norm_out_weight[6], self_norm_out_bias[6];
    VectorXf self_gamma_1_scale[6], self_gamma_2_scale[6];

    MatrixXf cross_attn_in_proj_weight[4];  // (d3, d)
    VectorXf cross_attn_in_proj_bias[4];    // (d3)
    MatrixXf cross_attn_out_proj_weight[4]; // (d, d)
    VectorXf cross_attn_out_proj_bias[4];   // (d)
    MatrixXf cross_linear1_weight[4];       // (ff, d)
    VectorXf cross_linear1_bias[4];         // (ff)
    MatrixXf cross_linear2_weight[4];       // (d, ff)
    VectorXf cross_linear2_bias[4];         // (d)
    Tensor<float, 1> cross_norm1_weight[4], cross_norm1_bias[4];
    Tensor<float, 1> cross_norm2_weight[4], cross_norm2_bias[4];
    Tensor<float, 1> cross_norm3_weight[4], cross_norm3_bias[4];
    Tensor<float, 1> cross_norm_out_weight[4], cross_norm_out_bias[4];
    VectorXf cross_gamma_1_scale[4], cross_gamma_2_scale[4];
};

// Four sources: the transformer runs at 512 channels, lifted from and lowered back to the
// bottleneck's 384.
class korvel_crosstransformer_4s : public crosstransformer_base {
  public:
    korvel_crosstransformer_4s();
    ~korvel_crosstransformer_4s() override;

    Tensor<float, 3> channel_upsampler_weight;     // (512, 384, 1)
    Tensor<float, 1> channel_upsampler_bias;       // (512)
    Tensor<float, 3> channel_downsampler_weight;   // (384, 512, 1)
    Tensor<float, 1> channel_downsampler_bias;     // (384)
    Tensor<float, 3> channel_upsampler_t_weight;   // (512, 384, 1)
    Tensor<float, 1> channel_upsampler_t_bias;     // (512)
    Tensor<float, 3> channel_downsampler_t_weight; // (384, 512, 1)
    Tensor<float, 1> channel_downsampler_t_bias;   // (384)
};

// Six sources: the transformer works at the bottleneck's own 384 channels.
class korvel_crosstransformer_6s : public crosstransformer_base {
  public:
    korvel_crosstransformer_6s();
    ~korvel_crosstransformer_6s() override;
};

// Weights of the four- and six-source network (encoders 0..3 in encoder_weights). C_k = 48 * 2^k
// channels at level k.
// Arrays of four are indexed by layer i as in the tensor names; decoder i works at level 3 - i.
struct korvel_model : encoder_weights {
    korvel_model();
    ~korvel_model();
    korvel_model(const korvel_model &) = delete;
    korvel_model &operator=(const korvel_model &) = delete;

    bool is_four_source = false;

    Tensor<float, 4> decoder_conv_tr_weight[4];  // (C, C/2, 8, 1); last (48, 4 S, 8, 1)
    Tensor<float, 1> decoder_conv_tr_bias[4];    // (C/2); last (4 S)
    Tensor<float, 4> decoder_rewrite_weight[4];  // (2 C, C, 3, 3)
    Tensor<float, 1> decoder_rewrite_bias[4];    // (2 C)
    Tensor<float, 3> tdecoder_conv_tr_weight[4]; // (C, C/2, 8); last (48, 2 S, 8)
    Tensor<float, 1> tdecoder_conv_tr_bias[4];   // (C/2); last (2 S)
    Tensor<float, 3> tdecoder_rewrite_weight[4]; // (2 C, C, 3)
    Tensor<float, 1> tdecoder_rewrite_bias[4];   // (2 C)

    // Residual branches: [branch: 0 freq, 1 time][side: 0 encoder, 1 decoder][level k][sub-layer].
    Tensor<float, 3> dconv_conv1_weight[2][2][4][2]; // (C_k/8, C_k, 3)
    Tensor<float, 1> dconv_conv1_bias[2][2][4][2];   // (C_k/8)
    Tensor<float, 1> dconv_norm1_weight[2][2][4][2]; // (C_k/8)
    Tensor<float, 1> dconv_norm1_bias[2][2][4][2];   // (C_k/8)
    Tensor<float, 3> dconv_conv2_weight[2][2][4][2]; // (2 C_k, C_k/8, 1)
    Tensor<float, 1> dconv_conv2_bias[2][2][4][2];   // (2 C_k)
    Tensor<float, 1> dconv_norm2_weight[2][2][4][2]; // (2 C_k)
    Tensor<float, 1> dconv_norm2_bias[2][2][4][2];   // (2 C_k)
    Tensor<float, 1> dconv_scale[2][2][4][2];        // (C_k)

    MatrixXf freq_emb_embedding_weight; // (512, 48)

    std::unique_ptr<crosstransformer_base> crosstransformer;
};

} // namespace korvelcore

#endif
