#ifndef KORVEL_LAYERS_LSTM_HPP
#define KORVEL_LAYERS_LSTM_HPP

#include "inference/korvel_v3_segment_buffers.hpp"
#include "model/korvel_v3_model.hpp"

#include <Eigen/Dense>

namespace korvelcore_v3 {

// Two-layer bidirectional LSTM of deep level `encoder_index` (0: encoder 4, 1: encoder 5),
// residual sub-layer `sub_layer`, over X (T x H, one time step per row). Starts from the state
// held in `buffers` and leaves every output and the final states there; the result is
// buffers.lstm_output[encoder_index][sub_layer][1] (T x 2H, forward | reverse).
void lstm_forward(const korvel_v3_model &model, int encoder_index, int sub_layer,
                  const Eigen::MatrixXf &X, korvel_v3_segment_buffers &buffers, int hidden_size);

// Zeroes the state and outputs of one (encoder_index, sub_layer) pair, keeping their shapes.
void lstm_reset_zero(int encoder_index, int sub_layer, korvel_v3_segment_buffers &buffers);

} // namespace korvelcore_v3

#endif
