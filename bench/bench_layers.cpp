// Single-thread timings of the transformer layer at the network's sequence lengths and of one
// STFT round trip of a padded stereo segment.
#include "layers/dsp.hpp"
#include "layers/layers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>

using Eigen::MatrixXf;
using Eigen::Tensor;
using Eigen::VectorXf;

namespace {

// Fixed seed, so every run times the same data.
std::mt19937 rng(1);

// Takes t by value, fills every element uniformly in [lo, hi) and returns it; the shape comes from
// the argument.
template <typename T> T randomised(T t, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    for (Eigen::Index i = 0; i < t.size(); ++i)
        t.data()[i] = u(rng);
    return t;
}

// Best of `runs` wall-clock times, in milliseconds.
double best_ms(int runs, const std::function<void()> &f) {
    // Starts high, so the first run always becomes the best.
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// Random weights for one common_encoder_layer: norm scales near 1, small biases, and the two g
// vectors in [0, 0.2).
struct layer {
    Tensor<float, 1> nq_w, nq_b, nkv_w, nkv_b, nff_w, nff_b, no_w, no_b;
    MatrixXf in_w, out_w, l1_w, l2_w;
    VectorXf in_b, out_b, g1, l1_b, l2_b, g2;

    layer(int C, int ff) {
        for (auto *t : {&nq_w, &nkv_w, &nff_w, &no_w})
            *t = randomised(Tensor<float, 1>(C), 0.8f, 1.2f);
        for (auto *t : {&nq_b, &nkv_b, &nff_b, &no_b})
            *t = randomised(Tensor<float, 1>(C), -0.1f, 0.1f);
        // Projection weights lie within ±1/√C, about ±0.044 for C 512; the second feed-forward
        // matrix uses half that range.
        const float s = 1.0f / std::sqrt(float(C));
        // in_w stacks three C-wide projections, hence its 3·C rows.
        in_w = randomised(MatrixXf(3 * C, C), -s, s);
        out_w = randomised(MatrixXf(C, C), -s, s);
        l1_w = randomised(MatrixXf(ff, C), -s, s);
        l2_w = randomised(MatrixXf(C, ff), -s / 2, s / 2);
        in_b = randomised(VectorXf(3 * C), -0.1f, 0.1f);
        out_b = randomised(VectorXf(C), -0.1f, 0.1f);
        l1_b = randomised(VectorXf(ff), -0.1f, 0.1f);
        l2_b = randomised(VectorXf(C), -0.1f, 0.1f);
        g1 = randomised(VectorXf(C), 0.0f, 0.2f);
        g2 = randomised(VectorXf(C), 0.0f, 0.2f);
    }

    void apply(Tensor<float, 3> &x, const Tensor<float, 3> &kv, bool self_attention) const {
        korvelcore::common_encoder_layer(x, kv, nq_w, nq_b, nkv_w, nkv_b, in_w, in_b, out_w, out_b, g1, nff_w, nff_b,
                                         l1_w, l1_b, l2_w, l2_b, g2, no_w, no_b, 8, 1e-5f, self_attention);
    }
};

void bench_transformer(int C, int ff) {
    const layer w(C, ff);
    const Tensor<float, 3> freq = randomised(Tensor<float, 3>(1, 2688, C), -1.0f, 1.0f);
    const Tensor<float, 3> time = randomised(Tensor<float, 3>(1, 1344, C), -1.0f, 1.0f);
    // Holds references to freq and time, which outlive the loop.
    struct run {
        const char *name;
        const Tensor<float, 3> &x, &kv;
        bool self_attention;
    };
    // Both sequence lengths, each attending to itself and to the other as keys and values.
    for (const run &r : {run{"self  N 2688        ", freq, freq, true}, run{"self  N 1344        ", time, time, true},
                         run{"cross N 2688, N' 1344", freq, time, false}, run{"cross N 1344, N' 2688", time, freq, false}}) {
        const double ms = best_ms(3, [&] {
            // The layer updates x in place, so each repetition starts from a fresh copy of the
            // input.
            Tensor<float, 3> x = r.x;
            // For self-attention, x itself is passed as keys and values, so they come from the
            // query copy rather than from r.kv.
            w.apply(x, r.self_attention ? x : r.kv, r.self_attention);
        });
        std::printf("transformer layer C %d ff %d, %s: %8.1f ms\n", C, ff, r.name, ms);
    }
}

// The residual branch at each level's shapes in the network: frequency rows as the batch,
// the time branch as one row.
void bench_dconv() {
    // A default model supplies dconv tensors of their built-in shapes; the loops below only
    // overwrite their values.
    korvelcore::korvel_model model;
    for (int level = 0; level < 4; ++level)
        for (int side = 0; side < 2; ++side)
            for (int branch = 0; branch < 2; ++branch)
                for (int s = 0; s < 2; ++s) {
                    // randomised copies the tensor, which keeps its shape, and fills the copy.
                    model.dconv_conv1_weight[branch][side][level][s] =
                        randomised(model.dconv_conv1_weight[branch][side][level][s], -0.1f, 0.1f);
                    model.dconv_conv2_weight[branch][side][level][s] =
                        randomised(model.dconv_conv2_weight[branch][side][level][s], -0.1f, 0.1f);
                    for (auto *t : {&model.dconv_conv1_bias[branch][side][level][s],
                                    &model.dconv_norm1_bias[branch][side][level][s],
                                    &model.dconv_conv2_bias[branch][side][level][s],
                                    &model.dconv_norm2_bias[branch][side][level][s]})
                        *t = randomised(*t, -0.1f, 0.1f);
                    // Norm weights and scales are drawn from [0.5, 1) rather than the bias range.
                    for (auto *t : {&model.dconv_norm1_weight[branch][side][level][s],
                                    &model.dconv_norm2_weight[branch][side][level][s],
                                    &model.dconv_scale[branch][side][level][s]})
                        *t = randomised(*t, 0.5f, 1.0f);
                }
    // For each level, the frequency rows used as the batch and the time length. Each length is a
    // quarter of the one before, rounded up: 85995, 21499, 5375, 1344.
    const long rows[4] = {512, 128, 32, 8}, lengths[4] = {85995, 21499, 5375, 1344};
    for (int level = 0; level < 4; ++level) {
        // Channels double per level: 48, 96, 192, 384.
        const int C = 48 << level;
        const Tensor<float, 3> freq = randomised(Tensor<float, 3>(rows[level], C, 336), -1.0f, 1.0f);
        const Tensor<float, 3> time = randomised(Tensor<float, 3>(1, C, lengths[level]), -1.0f, 1.0f);
        const double f_ms = best_ms(3, [&] {
            Tensor<float, 3> x = freq;
            // The frequency call passes 0 and 336 as its length; the time call below passes 1 and
            // the level's length.
            korvelcore::apply_dconv(model, x, 0, 0, level, 336);
        });
        const double t_ms = best_ms(3, [&] {
            Tensor<float, 3> x = time;
            korvelcore::apply_dconv(model, x, 1, 0, level, static_cast<int>(lengths[level]));
        });
        std::printf("apply_dconv level %d: frequency (%ld, %d, 336) %7.1f ms, time (1, %d, %ld) %7.1f ms\n", level,
                    rows[level], C, f_ms, C, lengths[level], t_ms);
    }
}

} // namespace

int main() {
    bench_dconv();
    bench_transformer(512, 2048);
    bench_transformer(384, 1536);

    // Buffers sized for a 347136-sample segment; stereo_waveform is then filled with noise.
    korvelcore::stft_buffers buffers(347136);
    buffers.stereo_waveform = randomised(Eigen::MatrixXf(2, 347136), -1.0f, 1.0f);
    std::printf("stft of a 347136-sample stereo segment:        %8.2f ms\n",
                best_ms(5, [&] { korvelcore::stft(buffers); }));
    // Uses the same buffers, so it inverts the spectrogram that the last stft call left there.
    std::printf("istft of a (2, 2049, 340) spectrogram:          %8.2f ms\n",
                best_ms(5, [&] { korvelcore::istft(buffers); }));
    return 0;
}
