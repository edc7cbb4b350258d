#include "layers/lstm.hpp"

namespace {

Eigen::MatrixXf sigmoid(const Eigen::MatrixXf &m) {
    return ((-m.array()).exp() + 1.0f).inverse().matrix();
}

} // namespace

namespace korvelcore_v3 {

void lstm_forward(const korvel_v3_model &model, int encoder_index, int sub_layer,
                  const Eigen::MatrixXf &X, korvel_v3_segment_buffers &buffers, int hidden_size) {
    const int e = encoder_index, s = sub_layer, H = hidden_size;
    const int T = static_cast<int>(X.rows());

    Eigen::MatrixXf A = X; // (T, H), then (T, 2H) for layer 1
    for (int l = 0; l < 2; ++l) {
        for (int d = 0; d < 2; ++d) {
            const Eigen::MatrixXf &W_ih = model.encoder_4_5_dconv_lstm_weight_ih[e][s][l][d];
            const Eigen::MatrixXf &b_ih = model.encoder_4_5_dconv_lstm_bias_ih[e][s][l][d];
            const Eigen::MatrixXf &W_hh = model.encoder_4_5_dconv_lstm_weight_hh[e][s][l][d];
            const Eigen::MatrixXf &b_hh = model.encoder_4_5_dconv_lstm_bias_hh[e][s][l][d];
            Eigen::MatrixXf &h = buffers.lstm_hidden[e][s][l][d];
            Eigen::MatrixXf &c = buffers.lstm_cell[e][s][l][d];
            Eigen::MatrixXf &O = buffers.lstm_output_per_direction[e][s][l][d];

            // The input side of every step does not depend on the recurrence: one product
            // for all steps instead of T matrix-vector products.
            const Eigen::MatrixXf input_gates = W_ih * A.transpose(); // (4H, T)

            Eigen::MatrixXf gates(4 * H, 1);
            for (int k = 0; k < T; ++k) {
                const int t = d == 0 ? k : T - 1 - k;
                gates.noalias() = W_hh * h;
                gates = ((input_gates.col(t) + b_ih) + gates) + b_hh;
                const Eigen::MatrixXf i = sigmoid(gates.middleRows(0, H));
                const Eigen::MatrixXf f = sigmoid(gates.middleRows(H, H));
                const Eigen::MatrixXf g = gates.middleRows(2 * H, H).array().tanh().matrix();
                const Eigen::MatrixXf o = sigmoid(gates.middleRows(3 * H, H));
                c = (f.array() * c.array() + i.array() * g.array()).matrix();
                h = (c.array().tanh() * o.array()).matrix();
                O.row(t) = h.transpose();
            }
        }
        Eigen::MatrixXf &out = buffers.lstm_output[e][s][l];
        out.leftCols(H) = buffers.lstm_output_per_direction[e][s][l][0];
        out.rightCols(H) = buffers.lstm_output_per_direction[e][s][l][1];
        if (l == 0) A = out;
    }
}

void lstm_reset_zero(int encoder_index, int sub_layer, korvel_v3_segment_buffers &buffers) {
    const int e = encoder_index, s = sub_layer;
    for (int l = 0; l < 2; ++l) {
        for (int d = 0; d < 2; ++d) {
            buffers.lstm_hidden[e][s][l][d].setZero();
            buffers.lstm_cell[e][s][l][d].setZero();
            buffers.lstm_output_per_direction[e][s][l][d].setZero();
        }
        buffers.lstm_output[e][s][l].setZero();
    }
}

} // namespace korvelcore_v3
