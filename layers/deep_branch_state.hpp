#ifndef KORVEL_LAYERS_DEEP_BRANCH_STATE_HPP
#define KORVEL_LAYERS_DEEP_BRANCH_STATE_HPP

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

namespace korvelcore_v3 {

// What the deep residual branches of the third-generation encoders 4 and 5 keep in one worker's
// work area: the state and outputs of their bidirectional LSTMs, and the distance-decay table of
// their local attention. Allocated once at the segment's shapes; the LSTM state is zero whenever
// no LSTM pass is running, so nothing carries from one segment to the next.
struct deep_branch_state {
    // [e: encoder 4, 5][sub-layer][LSTM layer][direction: forward, reverse];
    // T x H = 336 x 192 for e = 0, 168 x 384 for e = 1.
    Eigen::MatrixXf lstm_output_per_direction[2][2][2][2]; // (T, H)
    Eigen::MatrixXf lstm_hidden[2][2][2][2];               // (H, 1)
    Eigen::MatrixXf lstm_cell[2][2][2][2];                 // (H, 1)
    Eigen::MatrixXf lstm_output[2][2][2];                  // (T, 2H) forward | reverse

    Eigen::VectorXi decay_index;          // (336) time positions
    Eigen::MatrixXi decay_delta;          // (336, 336) i - j
    Eigen::VectorXf decay_factors;        // (4) 1, 2, 3, 4
    Eigen::Tensor<float, 2> decay_kernel; // (4, 336): -(f + 1) * distance / 2

    deep_branch_state();
};

// Time steps and LSTM width of deep level e (0: encoder 4, 1: encoder 5) in a segment.
constexpr int deep_steps(int e) { return e == 0 ? 336 : 168; }
constexpr int deep_hidden(int e) { return e == 0 ? 192 : 384; }

// Refuses, naming `function`, a pair (e, s) whose LSTM matrices are not those of T steps of
// width H.
void require_lstm_pair_shapes(const char *function, const deep_branch_state &state, int e, int s,
                              Eigen::Index T, Eigen::Index H);

// Refuses, naming `function`, a state whose matrices or decay table are not at the shapes the
// constructor gives them.
void require_deep_branch_shapes(const char *function, const deep_branch_state &state);

} // namespace korvelcore_v3

#endif
