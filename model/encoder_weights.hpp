#ifndef KORVEL_MODEL_ENCODER_WEIGHTS_HPP
#define KORVEL_MODEL_ENCODER_WEIGHTS_HPP

#include <unsupported/Eigen/CXX11/Tensor>

namespace korvelcore {

// Convolutions of encoders 0..3 of both branches, alike in every generation of the network.
// C_i = 48 * 2^i channels at level i.
struct encoder_weights {
    encoder_weights();

    Eigen::Tensor<float, 3> encoder_conv_weight[4];     // (C_i, C_{i-1} or 4, 8)
    Eigen::Tensor<float, 1> encoder_conv_bias[4];       // (C_i)
    Eigen::Tensor<float, 3> encoder_rewrite_weight[4];  // (2 C_i, C_i, 1)
    Eigen::Tensor<float, 1> encoder_rewrite_bias[4];    // (2 C_i)
    Eigen::Tensor<float, 3> tencoder_conv_weight[4];    // (C_i, C_{i-1} or 2, 8)
    Eigen::Tensor<float, 1> tencoder_conv_bias[4];      // (C_i)
    Eigen::Tensor<float, 3> tencoder_rewrite_weight[4]; // (2 C_i, C_i, 1)
    Eigen::Tensor<float, 1> tencoder_rewrite_bias[4];   // (2 C_i)
};

} // namespace korvelcore

#endif
