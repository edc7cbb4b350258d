/*
 * Runs the two-layer bidirectional LSTM of the deep encoder levels over a time-major input.
 * Weights come from the model; hidden state, cell state and all outputs live in a caller-owned
 * deep_branch_state. Both entry points first check the encoder and sub-layer indices. lstm_forward
 * also checks the input and every state buffer of the pair against the stored extents, because its
 * loops index without bounds checks. lstm_reset_zero clears one pair, so the next lstm_forward
 * starts from zero state.
 */
#include "layers/lstm.hpp"

#include "conv/shape_check.hpp"

#include <string>

namespace {

// Logistic 1 / (1 + e^-m), element by element; m = 0 gives 0.5.
Eigen::MatrixXf sigmoid(const Eigen::MatrixXf &m) {
    return ((-m.array()).exp() + 1.0f).inverse().matrix();
}

void require_pair(const char *function, int encoder_index, int sub_layer) {
    korvelcore::require_index(function, "encoder index", encoder_index, 2);
    korvelcore::require_index(function, "sub-layer", sub_layer, 2);
}

// Every step writes a row of T x H outputs and an H-value state of both layers and directions:
// the input and each of those matrices must agree with the pair's outputs, T rows, and the
// hidden width.
void require_lstm_shapes(const korvelcore_v3::deep_branch_state &state, int e, int s,
                         const Eigen::MatrixXf &X, int H) {
    const char *function = "lstm_forward";
    // T and the hidden width come from the layer-0 forward buffers of the pair;
    // require_lstm_pair_shapes then checks the remaining buffers against them.
    const Eigen::Index T = state.lstm_output_per_direction[e][s][0][0].rows();
    const Eigen::Index hidden = state.lstm_hidden[e][s][0][0].rows();
    if (H != hidden)
        korvelcore::refuse_shape(function, "hidden size", std::to_string(H),
                                 std::to_string(hidden));
    if (X.rows() != T || X.cols() != H)
        korvelcore::refuse_shape(function, "input", korvelcore::extents_text(X),
                                 korvelcore::extents_text({T, H}));
    korvelcore_v3::require_lstm_pair_shapes(function, state, e, s, T, H);
}

} // namespace

namespace korvelcore_v3 {

void lstm_forward(const korvel_v3_model &model, int encoder_index, int sub_layer,
                  const Eigen::MatrixXf &X, deep_branch_state &state, int hidden_size) {
    require_pair("lstm_forward", encoder_index, sub_layer);
    const int e = encoder_index, s = sub_layer, H = hidden_size;
    require_lstm_shapes(state, e, s, X, H);
    const int T = static_cast<int>(X.rows());

    // A is a copy, so layer 1 can replace it with the concatenated layer-0 output without touching
    // X.
    Eigen::MatrixXf A = X; // (T, H), then (T, 2H) for layer 1
    // Layer 1 reads layer 0's combined output, so the layers must run in this order; the two
    // directions of one layer do not depend on each other.
    for (int l = 0; l < 2; ++l) {
        for (int d = 0; d < 2; ++d) {
            const Eigen::MatrixXf &W_ih = model.encoder_4_5_dconv_lstm_weight_ih[e][s][l][d];
            const Eigen::MatrixXf &b_ih = model.encoder_4_5_dconv_lstm_bias_ih[e][s][l][d];
            const Eigen::MatrixXf &W_hh = model.encoder_4_5_dconv_lstm_weight_hh[e][s][l][d];
            const Eigen::MatrixXf &b_hh = model.encoder_4_5_dconv_lstm_bias_hh[e][s][l][d];
            // h and c refer into state, so each direction continues from whatever state is held;
            // that state is zero only after lstm_reset_zero.
            Eigen::MatrixXf &h = state.lstm_hidden[e][s][l][d];
            Eigen::MatrixXf &c = state.lstm_cell[e][s][l][d];
            Eigen::MatrixXf &O = state.lstm_output_per_direction[e][s][l][d];

            // The input side of every step does not depend on the recurrence: one product
            // for all steps instead of T matrix-vector products.
            const Eigen::MatrixXf input_gates = W_ih * A.transpose(); // (4H, T)

            // Gate rows are input, forget, cell candidate and output, H rows each; with H = 192
            // the forget gate is rows 192..383.
            Eigen::MatrixXf gates(4 * H, 1);
            for (int k = 0; k < T; ++k) {
                // Direction 1 walks the steps backwards: with T = 4, k = 0..3 visits t = 3, 2, 1,
                // 0. It still writes to row t, so both directions line up by step.
                const int t = d == 0 ? k : T - 1 - k;
                gates.noalias() = W_hh * h;
                gates = ((input_gates.col(t) + b_ih) + gates) + b_hh;
                const Eigen::MatrixXf i = sigmoid(gates.middleRows(0, H));
                const Eigen::MatrixXf f = sigmoid(gates.middleRows(H, H));
                const Eigen::MatrixXf g = gates.middleRows(2 * H, H).array().tanh().matrix();
                const Eigen::MatrixXf o = sigmoid(gates.middleRows(3 * H, H));
                // c and h are updated in place, so after the loop they hold this direction's state
                // at its last step.
                c = (f.array() * c.array() + i.array() * g.array()).matrix();
                h = (c.array().tanh() * o.array()).matrix();
                O.row(t) = h.transpose();
            }
        }
        // Forward outputs fill the left H columns and reverse outputs the right H, giving T x 2H
        // per layer.
        Eigen::MatrixXf &out = state.lstm_output[e][s][l];
        out.leftCols(H) = state.lstm_output_per_direction[e][s][l][0];
        out.rightCols(H) = state.lstm_output_per_direction[e][s][l][1];
        // Layer 1's W_ih is (4H, 2H), matching this widened A; layer 1's own output stays in state
        // as the result.
        if (l == 0) A = out;
    }
}

// setZero keeps every extent, so the pair still passes the shape checks of the next lstm_forward.
void lstm_reset_zero(int encoder_index, int sub_layer, deep_branch_state &state) {
    require_pair("lstm_reset_zero", encoder_index, sub_layer);
    const int e = encoder_index, s = sub_layer;
    for (int l = 0; l < 2; ++l) {
        for (int d = 0; d < 2; ++d) {
            state.lstm_hidden[e][s][l][d].setZero();
            state.lstm_cell[e][s][l][d].setZero();
            state.lstm_output_per_direction[e][s][l][d].setZero();
        }
        state.lstm_output[e][s][l].setZero();
    }
}

} // namespace korvelcore_v3
