#ifndef KORVEL_BENCH_SEGMENT_TIMING_HPP
#define KORVEL_BENCH_SEGMENT_TIMING_HPP

#include "inference/model_inference.hpp"
#include "layers/dsp.hpp"

#include <chrono>
#include <string>
#include <vector>

// Seconds of each of `passes` forward passes over `mix` (2, 343980) on this thread, with one set
// of segment and STFT buffers reused from pass to pass, as one worker does.
inline std::vector<double> time_segment_passes(const korvelcore::korvel_model &model,
                                               const Eigen::MatrixXf &mix, int passes) {
    korvelcore::korvel_segment_buffers buffers(model.is_four_source ? 4 : 6);
    korvelcore::stft_buffers stft(buffers.padded_segment_samples);
    buffers.mix = mix;
    std::vector<double> seconds;
    for (int p = 0; p < passes; ++p) {
        const auto start = std::chrono::steady_clock::now();
        korvelcore::model_inference(model, buffers, stft, [](float, const std::string &) {}, 0.0f,
                                    1.0f);
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return seconds;
}

#endif
