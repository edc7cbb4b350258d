// One third-generation segment (343980 stereo samples) through the whole network on one
// thread, with random weights; prints the time of each stage of the best of three passes.

#include "inference/korvel_v3_segment_buffers.hpp"
#include "inference/model_inference_v3.hpp"
#include "layers/dsp.hpp"
#include "model/korvel_v3_model.hpp"
#include "tests/v3_random_model.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

int main() {
    using clock = std::chrono::steady_clock;
    // The model and the segment buffers are created on the heap, and randomise fills the model
    // with seed 1.
    auto model = std::make_unique<korvelcore_v3::korvel_v3_model>();
    v3_testing::randomise(*model, 1);
    auto buffers = std::make_unique<korvelcore_v3::korvel_v3_segment_buffers>();
    // STFT buffers sized to the segment buffers' padded length.
    korvelcore::stft_buffers stft(buffers->padded_segment_samples);
    std::mt19937 rng(2);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    // The mix is Gaussian noise with standard deviation 0.1.
    for (Eigen::Index i = 0; i < buffers->mix.size(); ++i) buffers->mix.data()[i] = noise(rng);

    struct stage {
        std::string message;
        double seconds;
    };
    std::vector<stage> best;
    double best_total = 1e30;
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<stage> stages;
        auto last = clock::now();
        const auto start = last;
        // Each progress callback records the time since the previous one, so a stage's time is the
        // span that ends at its message.
        korvelcore_v3::model_v3_inference(
            *model, *buffers, stft,
            [&](float, const std::string &message) {
                const auto now = clock::now();
                stages.push_back({message, std::chrono::duration<double>(now - last).count()});
                last = now;
            },
            0.0f, 1.0f);
        const double total = std::chrono::duration<double>(clock::now() - start).count();
        // Keeps the stage list of the fastest whole pass, not the fastest time of each stage.
        if (total < best_total) {
            best_total = total;
            best = stages;
        }
    }
    for (const stage &s : best) std::printf("  %-42s %8.1f ms\n", s.message.c_str(), 1e3 * s.seconds);
    std::printf("third-generation segment forward pass, 1 thread: %.3f s (best of 3)\n", best_total);
    return 0;
}
