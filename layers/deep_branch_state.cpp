/*
 * Builds and checks the work area of the deep residual branches. The constructor zero-fills every
 * LSTM matrix at the sizes deep_steps and deep_hidden give for each level and fills the decay
 * tables once. The two check functions compare against those same sizes and name the offending
 * member with its indices, so a state whose shapes were changed is refused before a pass uses it.
 */
#include "layers/deep_branch_state.hpp"

#include "conv/shape_check.hpp"

#include <cstdlib>
#include <initializer_list>
#include <string>

namespace korvelcore_v3 {

deep_branch_state::deep_branch_state() {
    for (int e = 0; e < 2; ++e) {
        const int T = deep_steps(e), H = deep_hidden(e);
        for (int s = 0; s < 2; ++s)
            for (int l = 0; l < 2; ++l) {
                for (int d = 0; d < 2; ++d) {
                    lstm_output_per_direction[e][s][l][d] = Eigen::MatrixXf::Zero(T, H);
                    lstm_hidden[e][s][l][d] = Eigen::MatrixXf::Zero(H, 1);
                    lstm_cell[e][s][l][d] = Eigen::MatrixXf::Zero(H, 1);
                }
                lstm_output[e][s][l] = Eigen::MatrixXf::Zero(T, 2 * H);
            }
    }

    // 336 is deep_steps(0), the time steps of level 0.
    decay_index.resize(336);
    decay_delta.resize(336, 336);
    decay_factors.resize(4);
    decay_kernel.resize(4, 336);
    for (int i = 0; i < 336; ++i) decay_index(i) = i;
    for (int j = 0; j < 336; ++j)
        for (int i = 0; i < 336; ++i) decay_delta(i, j) = decay_index(i) - decay_index(j);
    decay_factors << 1.0f, 2.0f, 3.0f, 4.0f;
    for (int t = 0; t < 336; ++t)
        for (int f = 0; f < 4; ++f)
            decay_kernel(f, t) =
                (-decay_factors(f) * static_cast<float>(std::abs(decay_delta(0, t)))) * 0.5f;
}

void require_lstm_pair_shapes(const char *function, const deep_branch_state &state, int e, int s,
                              Eigen::Index T, Eigen::Index H) {
    // The member's name and indices are spelt out only for the message.
    auto require = [&](const Eigen::MatrixXf &m, Eigen::Index rows, Eigen::Index cols,
                       const char *name, std::initializer_list<int> index) {
        if (m.rows() == rows && m.cols() == cols) return;
        std::string what = name;
        // Builds names such as lstm_hidden[1][0][1][0] for the refusal message.
        for (const int i : index) what += "[" + std::to_string(i) + "]";
        korvelcore::refuse_shape(function, what, korvelcore::extents_text(m),
                                 korvelcore::extents_text({rows, cols}));
    };
    for (int l = 0; l < 2; ++l) {
        for (int d = 0; d < 2; ++d) {
            require(state.lstm_output_per_direction[e][s][l][d], T, H, "lstm_output_per_direction",
                    {e, s, l, d});
            require(state.lstm_hidden[e][s][l][d], H, 1, "lstm_hidden", {e, s, l, d});
            require(state.lstm_cell[e][s][l][d], H, 1, "lstm_cell", {e, s, l, d});
        }
        require(state.lstm_output[e][s][l], T, 2 * H, "lstm_output", {e, s, l});
    }
}

void require_deep_branch_shapes(const char *function, const deep_branch_state &state) {
    for (int e = 0; e < 2; ++e)
        for (int s = 0; s < 2; ++s)
            require_lstm_pair_shapes(function, state, e, s, deep_steps(e), deep_hidden(e));
    // Of the four decay tables, only the kernel's shape is checked.
    korvelcore::require_extents(function, "decay kernel", state.decay_kernel, {4, 336});
}

} // namespace korvelcore_v3
