#ifndef KORVEL_MODEL_KORVEL_V3_MODEL_HPP
#define KORVEL_MODEL_KORVEL_V3_MODEL_HPP

#include "model/encoder_weights.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

namespace korvelcore_v3 {

using Eigen::MatrixXf;
using Eigen::Tensor;
using Eigen::VectorXf;

// Weights of the third-generation network (four sources; encoders 0..3 in encoder_weights).
// C_k = 48 * 2^k at levels 0..3.
// The deep levels are e = 0 (encoder 4, C = 768, H = 192) and e = 1 (encoder 5, C = 1536,
// H = 384), H = C / 4 being the width of their residual branch.
struct korvel_v3_model : korvelcore::encoder_weights {
    korvel_v3_model();
    korvel_v3_model(const korvel_v3_model &) = delete;
    korvel_v3_model &operator=(const korvel_v3_model &) = delete;

    // Residual branches of encoders 0..3: [branch: 0 freq, 1 time][level k][sub-layer].
    Tensor<float, 3> dconv_conv1_weight[2][4][2]; // (C_k/4, C_k, 3)
    Tensor<float, 1> dconv_conv1_bias[2][4][2];   // (C_k/4)
    Tensor<float, 1> dconv_norm1_weight[2][4][2]; // (C_k/4)
    Tensor<float, 1> dconv_norm1_bias[2][4][2];   // (C_k/4)
    Tensor<float, 3> dconv_conv2_weight[2][4][2]; // (2 C_k, C_k/4, 1)
    Tensor<float, 1> dconv_conv2_bias[2][4][2];   // (2 C_k)
    Tensor<float, 1> dconv_norm2_weight[2][4][2]; // (2 C_k)
    Tensor<float, 1> dconv_norm2_bias[2][4][2];   // (2 C_k)
    Tensor<float, 1> dconv_scale[2][4][2];        // (C_k)

    Tensor<float, 3> tencoder_4_conv_weight; // (768, 384, 8)
    Tensor<float, 1> tencoder_4_conv_bias;   // (768)
    Tensor<float, 4> encoder_4_conv_weight;  // (768, 384, 8, 1)
    Tensor<float, 3> encoder_5_conv_weight;  // (1536, 768, 4)

    // Encoders 4 and 5, indexed by e.
    Tensor<float, 1> encoder_4_5_conv_bias[2];      // (C)
    Tensor<float, 1> encoder_4_5_norm1_weight[2];   // (C)
    Tensor<float, 1> encoder_4_5_norm1_bias[2];     // (C)
    Tensor<float, 3> encoder_4_5_rewrite_weight[2]; // (2 C, C, 1)
    Tensor<float, 1> encoder_4_5_rewrite_bias[2];   // (2 C)
    Tensor<float, 1> encoder_4_5_norm2_weight[2];   // (2 C)
    Tensor<float, 1> encoder_4_5_norm2_bias[2];     // (2 C)

    // Deep residual branches: [e][sub-layer]; LSTM weights [e][sub-layer][LSTM layer][direction].
    Tensor<float, 3> encoder_4_5_dconv_conv1_weight[2][2];     // (H, C, 3)
    Tensor<float, 1> encoder_4_5_dconv_conv1_bias[2][2];       // (H)
    Tensor<float, 1> encoder_4_5_dconv_norm1_weight[2][2];     // (H)
    Tensor<float, 1> encoder_4_5_dconv_norm1_bias[2][2];       // (H)
    MatrixXf encoder_4_5_dconv_lstm_weight_ih[2][2][2][2];     // (4H, H); layer 1 (4H, 2H)
    MatrixXf encoder_4_5_dconv_lstm_bias_ih[2][2][2][2];       // (4H, 1)
    MatrixXf encoder_4_5_dconv_lstm_weight_hh[2][2][2][2];     // (4H, H)
    MatrixXf encoder_4_5_dconv_lstm_bias_hh[2][2][2][2];       // (4H, 1)
    MatrixXf encoder_4_5_dconv_linear_weight[2][2];            // (H, 2H)
    VectorXf encoder_4_5_dconv_linear_bias[2][2];              // (H)
    Tensor<float, 3> encoder_4_5_dconv_content_weight[2][2];     // (H, H, 1)
    Tensor<float, 1> encoder_4_5_dconv_content_bias[2][2];       // (H)
    Tensor<float, 3> encoder_4_5_dconv_query_weight[2][2];       // (H, H, 1)
    Tensor<float, 1> encoder_4_5_dconv_query_bias[2][2];         // (H)
    Tensor<float, 3> encoder_4_5_dconv_key_weight[2][2];         // (H, H, 1)
    Tensor<float, 1> encoder_4_5_dconv_key_bias[2][2];           // (H)
    Tensor<float, 3> encoder_4_5_dconv_query_decay_weight[2][2]; // (16, H, 1)
    Tensor<float, 1> encoder_4_5_dconv_query_decay_bias[2][2];   // (16)
    Tensor<float, 3> encoder_4_5_dconv_proj_weight[2][2];        // (H, H, 1)
    Tensor<float, 1> encoder_4_5_dconv_proj_bias[2][2];          // (H)
    Tensor<float, 3> encoder_4_5_dconv_conv2_weight[2][2];       // (2 C, H, 1)
    Tensor<float, 1> encoder_4_5_dconv_conv2_bias[2][2];         // (2 C)
    Tensor<float, 1> encoder_4_5_dconv_norm2_weight[2][2];       // (2 C)
    Tensor<float, 1> encoder_4_5_dconv_norm2_bias[2][2];         // (2 C)
    Tensor<float, 1> encoder_4_5_dconv_scale[2][2];              // (C)

    // Index n: frequency decoder n + 2 and time decoder n + 1, both at level 3 - n.
    Tensor<float, 4> decoder_conv_tr_weight[4];  // (C, C/2, 8, 1); last (48, 16, 8, 1)
    Tensor<float, 3> tdecoder_conv_tr_weight[4]; // (C, C/2, 8); last (48, 8, 8)
    Tensor<float, 1> decoder_conv_tr_bias[4];    // (C/2); last (16)
    Tensor<float, 1> tdecoder_conv_tr_bias[4];   // (C/2); last (8)
    Tensor<float, 4> decoder_rewrite_weight[4];  // (2 C, C, 3, 3)
    Tensor<float, 3> tdecoder_rewrite_weight[4]; // (2 C, C, 3)
    Tensor<float, 1> decoder_rewrite_bias[4];    // (2 C)
    Tensor<float, 1> tdecoder_rewrite_bias[4];   // (2 C)

    // Index 0: decoder 0, shared by both branches; index 1: frequency decoder 1.
    Tensor<float, 3> decoder_0_conv_tr_weight;     // (1536, 768, 4)
    Tensor<float, 4> decoder_1_conv_tr_weight;     // (768, 384, 8, 1)
    Tensor<float, 1> decoder_0_1_conv_tr_bias[2];  // (768), (384)
    Tensor<float, 1> decoder_0_1_norm2_weight[2];  // (768), (384)
    Tensor<float, 1> decoder_0_1_norm2_bias[2];    // (768), (384)
    Tensor<float, 3> decoder_0_rewrite_weight;     // (3072, 1536, 3)
    Tensor<float, 4> decoder_1_rewrite_weight;     // (1536, 768, 3, 3)
    Tensor<float, 1> decoder_0_1_rewrite_bias[2];  // (3072), (1536)
    Tensor<float, 1> decoder_0_1_norm1_weight[2];  // (3072), (1536)
    Tensor<float, 1> decoder_0_1_norm1_bias[2];    // (3072), (1536)

    Tensor<float, 3> tdecoder_0_conv_tr_weight; // (768, 384, 8)
    Tensor<float, 1> tdecoder_0_conv_tr_bias;   // (384)
    Tensor<float, 1> tdecoder_0_norm2_weight;   // (384)
    Tensor<float, 1> tdecoder_0_norm2_bias;     // (384)

    MatrixXf freq_emb_embedding_weight; // (512, 48)
};

} // namespace korvelcore_v3

#endif
