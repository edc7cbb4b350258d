/*
 * Checks the two-layer bidirectional LSTM forward pass against a plain scalar reference, and
 * checks how its state is kept between calls. A lazily built model and buffer set are shared by
 * all tests, and setup_small shrinks one (e, s) pair of them to T = 5 steps of width H = 3.
 * lstm_forward writes that pair's hidden, cell and output buffers, and reference_lstm recomputes
 * layer 1's output from the same weights. Hidden and cell state stay in the shared buffers between
 * forward calls, so tests that leave nonzero state end with lstm_reset_zero and the next test
 * starts from zero.
 */
#include <gtest/gtest.h>

#include "layers/deep_branch_state.hpp"
#include "layers/lstm.hpp"
#include "model/korvel_v3_model.hpp"

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using korvelcore_v3::korvel_v3_model;
using korvelcore_v3::deep_branch_state;
using Eigen::MatrixXf;

namespace {

// T and H are kept tiny so the scalar reference loops stay cheap; setup_small resizes every weight
// and buffer of a pair to match them.
constexpr int T = 5, H = 3;

// Shared across tests: the model is large, and each test reshapes what it uses.
korvel_v3_model &model() {
    // The function-local static is built on first use and lives for the whole test binary, so
    // every test sees the weights and state left by the tests before it.
    static auto m = std::make_unique<korvel_v3_model>();
    return *m;
}
deep_branch_state &buffers() {
    static auto b = std::make_unique<deep_branch_state>();
    return *b;
}

// Fills column by column from the caller's generator, so a given seed always gives the same
// matrix; values are uniform in [-scale, scale).
MatrixXf random_matrix(int rows, int cols, std::mt19937 &rng, float scale = 0.6f) {
    std::uniform_real_distribution<float> u(-scale, scale);
    MatrixXf m(rows, cols);
    for (int j = 0; j < cols; ++j)
        for (int i = 0; i < rows; ++i) m(i, j) = u(rng);
    return m;
}

// Shrinks pair (e, s) of the model and the buffers to T steps of width H with random weights
// (or zeros).
void setup_small(int e, int s, unsigned seed, bool zero_weights = false) {
    std::mt19937 rng(seed);
    korvel_v3_model &m = model();
    deep_branch_state &b = buffers();
    // l is the layer and d the direction, 0 forward and 1 reverse; layer 1 reads both directions
    // of layer 0 side by side, hence input width 2H = 6 instead of H = 3.
    for (int l = 0; l < 2; ++l) {
        for (int d = 0; d < 2; ++d) {
            const int in = l == 0 ? H : 2 * H;
            // Gate matrices have 4H = 12 rows, one block of H per gate; input-to-hidden has one
            // column per input feature, hidden-to-hidden has H columns, and each bias has a single
            // column.
            MatrixXf *w[4] = {&m.encoder_4_5_dconv_lstm_weight_ih[e][s][l][d],
                              &m.encoder_4_5_dconv_lstm_bias_ih[e][s][l][d],
                              &m.encoder_4_5_dconv_lstm_weight_hh[e][s][l][d],
                              &m.encoder_4_5_dconv_lstm_bias_hh[e][s][l][d]};
            const int cols[4] = {in, 1, H, 1};
            // Random draws are taken in the order ih weight, ih bias, hh weight, hh bias,
            // layer-major and then by direction, so changing this order changes every weight for a
            // seed.
            for (int k = 0; k < 4; ++k)
                *w[k] = zero_weights ? MatrixXf::Zero(4 * H, cols[k]) : random_matrix(4 * H, cols[k], rng);
            // Zero hidden and cell state make the next forward pass start fresh, which matches the
            // reference, since it always starts from zero.
            b.lstm_hidden[e][s][l][d] = MatrixXf::Zero(H, 1);
            b.lstm_cell[e][s][l][d] = MatrixXf::Zero(H, 1);
            b.lstm_output_per_direction[e][s][l][d] = MatrixXf::Zero(T, H);
        }
        b.lstm_output[e][s][l] = MatrixXf::Zero(T, 2 * H);
    }
}

// Logistic function used for the i, f and o gates.
float sig(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Plain step-by-step two-layer bidirectional LSTM, gates i, f, g, o, from zero state.
MatrixXf reference_lstm(const korvel_v3_model &m, int e, int s, const MatrixXf &X) {
    // A holds the current layer's input: X (T×H) for layer 0, then layer 0's T×2H output for layer
    // 1.
    MatrixXf A = X;
    for (int l = 0; l < 2; ++l) {
        MatrixXf out(T, 2 * H);
        for (int d = 0; d < 2; ++d) {
            const MatrixXf &Wi = m.encoder_4_5_dconv_lstm_weight_ih[e][s][l][d];
            const MatrixXf &bi = m.encoder_4_5_dconv_lstm_bias_ih[e][s][l][d];
            const MatrixXf &Wh = m.encoder_4_5_dconv_lstm_weight_hh[e][s][l][d];
            const MatrixXf &bh = m.encoder_4_5_dconv_lstm_bias_hh[e][s][l][d];
            std::vector<float> h(H, 0.0f), c(H, 0.0f);
            for (int k = 0; k < T; ++k) {
                // The reverse direction walks rows T-1 down to 0 but writes each result at its own
                // row t, so both directions' outputs line up by time.
                const int t = d == 0 ? k : T - 1 - k;
                std::vector<float> gate(4 * H);
                for (int r = 0; r < 4 * H; ++r) {
                    // Both biases are added to every gate row, and the recurrent term uses h from
                    // the previous step of the same direction.
                    float acc = bi(r, 0) + bh(r, 0);
                    for (int j = 0; j < A.cols(); ++j) acc += Wi(r, j) * A(t, j);
                    for (int j = 0; j < H; ++j) acc += Wh(r, j) * h[j];
                    gate[r] = acc;
                }
                for (int j = 0; j < H; ++j) {
                    // Rows 0..H-1 are the input gate, H..2H-1 the forget gate, 2H..3H-1 the
                    // candidate g and 3H..4H-1 the output gate.
                    const float i = sig(gate[j]), f = sig(gate[H + j]);
                    const float g = std::tanh(gate[2 * H + j]), o = sig(gate[3 * H + j]);
                    c[j] = f * c[j] + i * g;
                    h[j] = std::tanh(c[j]) * o;
                    // Forward results go to columns 0..H-1 and reverse results to H..2H-1.
                    out(t, d * H + j) = h[j];
                }
            }
        }
        A = out;
    }
    return A;
}

MatrixXf input(unsigned seed) {
    std::mt19937 rng(seed);
    return random_matrix(T, H, rng, 1.0f);
}

} // namespace

class LstmPairs : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(LstmPairs, MatchesPlainStepByStepLstm) {
    const auto [e, s] = GetParam();
    // The seed 100 + 10e + s gives each pair its own weights: 100, 101, 110 and 111.
    setup_small(e, s, 100 + 10 * e + s);
    const MatrixXf X = input(7);
    // Passing H makes lstm_forward work at the shrunk width; its layer-1 result lands in
    // lstm_output[e][s][1].
    korvelcore_v3::lstm_forward(model(), e, s, X, buffers(), H);
    const MatrixXf expected = reference_lstm(model(), e, s, X);
    const MatrixXf &got = buffers().lstm_output[e][s][1];
    ASSERT_EQ(got.rows(), T);
    ASSERT_EQ(got.cols(), 2 * H);
    // The 1e-5 bound allows for float rounding differences between the two computations.
    EXPECT_LT((got - expected).cwiseAbs().maxCoeff(), 1e-5f);
    // Final hidden states: the forward one after the last row, the reverse one after row 0.
    EXPECT_LT((buffers().lstm_hidden[e][s][1][0].transpose() - expected.block(T - 1, 0, 1, H)).cwiseAbs().maxCoeff(), 1e-5f);
    EXPECT_LT((buffers().lstm_hidden[e][s][1][1].transpose() - expected.block(0, H, 1, H)).cwiseAbs().maxCoeff(), 1e-5f);
    // Reset so that later tests reusing this pair start from zero state.
    korvelcore_v3::lstm_reset_zero(e, s, buffers());
}

INSTANTIATE_TEST_SUITE_P(AllDeepPairs, LstmPairs,
                         ::testing::Values(std::make_pair(0, 0), std::make_pair(0, 1),
                                           std::make_pair(1, 0), std::make_pair(1, 1)));

TEST(Lstm, ZeroWeightsGiveZeroOutput) {
    // With every weight and bias zero, each gate pre-activation is 0, so i = f = o = 0.5 and g =
    // tanh(0) = 0; the cell becomes 0.5·0 + 0.5·0 = 0 and h = tanh(0)·0.5 = 0 at every step and
    // layer, and the check is exact.
    setup_small(0, 0, 1, true);
    korvelcore_v3::lstm_forward(model(), 0, 0, input(3), buffers(), H);
    EXPECT_EQ(buffers().lstm_output[0][0][1].cwiseAbs().maxCoeff(), 0.0f);
    EXPECT_EQ(buffers().lstm_cell[0][0][1][1].cwiseAbs().maxCoeff(), 0.0f);
}

TEST(Lstm, FirstStepOfEachDirectionSeesOneRowOnly) {
    setup_small(1, 1, 5);
    MatrixXf X = input(11);
    korvelcore_v3::lstm_forward(model(), 1, 1, X, buffers(), H);
    const MatrixXf first = buffers().lstm_output[1][1][0];
    // Without this reset the second pass would start from the first pass's final state, and every
    // row would differ.
    korvelcore_v3::lstm_reset_zero(1, 1, buffers());
    // Changing the middle rows leaves layer 0's forward row 0 and reverse row T - 1 alone,
    // but moves the reverse row 0, which has seen every row.
    X.middleRows(1, T - 2).array() += 0.5f;
    korvelcore_v3::lstm_forward(model(), 1, 1, X, buffers(), H);
    const MatrixXf &second = buffers().lstm_output[1][1][0];
    // Exact equality holds because these rows come from identical inputs, weights and zero state
    // in both runs.
    EXPECT_EQ(second.block(0, 0, 1, H), first.block(0, 0, 1, H));
    EXPECT_EQ(second.block(T - 1, H, 1, H), first.block(T - 1, H, 1, H));
    // The reverse direction reaches row 0 last, after reading rows 1..3, so its output there must
    // move; 1e-4 is a margin above rounding.
    EXPECT_GT((second.block(0, H, 1, H) - first.block(0, H, 1, H)).cwiseAbs().maxCoeff(), 1e-4f);
    korvelcore_v3::lstm_reset_zero(1, 1, buffers());
}

TEST(Lstm, StateCarriesOverUntilReset) {
    setup_small(0, 1, 9);
    const MatrixXf X = input(13);
    korvelcore_v3::lstm_forward(model(), 0, 1, X, buffers(), H);
    const MatrixXf first = buffers().lstm_output[0][1][1];
    // There is no reset between the calls, so the second pass starts from the hidden and cell
    // state the first left, and its output differs.
    korvelcore_v3::lstm_forward(model(), 0, 1, X, buffers(), H);
    const MatrixXf second = buffers().lstm_output[0][1][1];
    EXPECT_GT((second - first).cwiseAbs().maxCoeff(), 1e-4f);
    korvelcore_v3::lstm_reset_zero(0, 1, buffers());
    // After the reset the pass starts from zero again and reproduces the first output bit for bit.
    korvelcore_v3::lstm_forward(model(), 0, 1, X, buffers(), H);
    EXPECT_EQ(buffers().lstm_output[0][1][1], first);
    korvelcore_v3::lstm_reset_zero(0, 1, buffers());
}

TEST(Lstm, ResetTouchesOnlyItsOwnPair) {
    // Each pair gets its own seed, 20 to 23, so all four hold distinct nonzero state after the
    // forward passes.
    for (int e = 0; e < 2; ++e)
        for (int s = 0; s < 2; ++s) setup_small(e, s, 20 + 2 * e + s);
    const MatrixXf X = input(17);
    for (int e = 0; e < 2; ++e)
        for (int s = 0; s < 2; ++s) korvelcore_v3::lstm_forward(model(), e, s, X, buffers(), H);
    // Copied before the reset, so any write into pair (1,1)'s layer-0 reverse cell shows up as a
    // change.
    const MatrixXf kept = buffers().lstm_cell[1][1][0][1];
    korvelcore_v3::lstm_reset_zero(0, 1, buffers());
    // For every layer and direction, pair (0,1) must be all zeros, while the other three pairs
    // must still hold nonzero hidden state.
    for (int l = 0; l < 2; ++l) {
        for (int d = 0; d < 2; ++d) {
            EXPECT_EQ(buffers().lstm_hidden[0][1][l][d], MatrixXf::Zero(H, 1));
            EXPECT_EQ(buffers().lstm_cell[0][1][l][d], MatrixXf::Zero(H, 1));
            EXPECT_EQ(buffers().lstm_output_per_direction[0][1][l][d], MatrixXf::Zero(T, H));
            for (auto [e, s] : {std::make_pair(0, 0), std::make_pair(1, 0), std::make_pair(1, 1)})
                EXPECT_GT(buffers().lstm_hidden[e][s][l][d].cwiseAbs().maxCoeff(), 0.0f);
        }
        EXPECT_EQ(buffers().lstm_output[0][1][l], MatrixXf::Zero(T, 2 * H));
    }
    EXPECT_EQ(buffers().lstm_cell[1][1][0][1], kept);
    // Leaves every pair at zero state for whichever test runs next.
    for (int e = 0; e < 2; ++e)
        for (int s = 0; s < 2; ++s) korvelcore_v3::lstm_reset_zero(e, s, buffers());
}
