#ifndef KORVEL_LAYERS_LSTM_HPP
#define KORVEL_LAYERS_LSTM_HPP

#include "layers/deep_branch_state.hpp"
#include "model/korvel_v3_model.hpp"

#include <Eigen/Dense>

namespace korvelcore_v3 {

// Two-layer bidirectional LSTM of deep level `encoder_index` (0: encoder 4, 1: encoder 5),
// residual sub-layer `sub_layer`, over X (T x H, one time step per row). Starts from the state
// held in `state` and leaves every output and the final states there; the result is
// state.lstm_output[encoder_index][sub_layer][1] (T x 2H, forward | reverse). X must have the
// rows of that pair's outputs and `hidden_size` columns, `hidden_size` the rows of its hidden
// state; anything else is refused (exit status 1).
void lstm_forward(const korvel_v3_model &model, int encoder_index, int sub_layer,
                  const Eigen::MatrixXf &X, deep_branch_state &state, int hidden_size);

// Zeroes the state and outputs of one (encoder_index, sub_layer) pair, keeping their shapes.
void lstm_reset_zero(int encoder_index, int sub_layer, deep_branch_state &state);

} // namespace korvelcore_v3

#endif
