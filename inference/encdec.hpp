#ifndef KORVEL_INFERENCE_ENCDEC_HPP
#define KORVEL_INFERENCE_ENCDEC_HPP

#include "model/korvel_model.hpp"

#include <unsupported/Eigen/CXX11/Tensor>

namespace korvelcore {

// One level i (0 to 3) of one branch. Frequency tensors are (channels, rows, frames), time
// tensors (1, channels, samples). out takes the level's result and its shape; x and skip are
// only read. A decoder's skip is the saved output of encoder 3 - i of its branch and has x's
// extents. A level other than 0 to 3, or a skip of other extents, is refused (exit status 1).

// (C_in, F, T) -> (C_i, F/4, T), C_i = 48 * 2^i
void apply_freq_encoder(const korvel_model &model, int i, const Eigen::Tensor<float, 3> &x,
                        Eigen::Tensor<float, 3> &out);

// (1, C_in, L) -> (1, C_i, 85995 | 21499 | 5375 | 1344)
void apply_time_encoder(const korvel_model &model, int i, const Eigen::Tensor<float, 3> &x,
                        Eigen::Tensor<float, 3> &out);

// (C, F, T) -> (C/2, 4F, T) with C = 384 >> i; the last level gives (4 S, 4F, T)
void apply_freq_decoder(const korvel_model &model, int i, const Eigen::Tensor<float, 3> &x,
                        Eigen::Tensor<float, 3> &out, const Eigen::Tensor<float, 3> &skip);

// (1, C, L) -> (1, C/2, 5375 | 21499 | 85995); the last level gives (1, 2 S, 343980)
void apply_time_decoder(const korvel_model &model, int i, const Eigen::Tensor<float, 3> &x,
                        Eigen::Tensor<float, 3> &out, const Eigen::Tensor<float, 3> &skip);

} // namespace korvelcore

#endif
