// Time of one segment's forward pass on one thread, and the process's peak memory.
//
//   bench_forward MODEL_FILE [SEGMENTS]
//
// Runs SEGMENTS (default 3) forward passes over a synthetic 343980-sample stereo segment with
// one set of segment and STFT buffers, as one worker does, and reports each pass's time.

#include "inference/model_inference.hpp"
#include "layers/dsp.hpp"
#include "model/model_load.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench_forward MODEL_FILE [SEGMENTS]\n");
        return 1;
    }
    const int segments = argc == 3 ? std::atoi(argv[2]) : 3;
    if (segments < 1) {
        std::fprintf(stderr, "bench_forward: SEGMENTS must be a positive integer\n");
        return 1;
    }

    korvelcore::korvel_model model;
    if (!korvelcore::load_korvel_model(argv[1], &model)) {
        std::fprintf(stderr, "bench_forward: cannot load %s\n", argv[1]);
        return 1;
    }
    const int sources = model.is_four_source ? 4 : 6;
    auto buffers = std::make_unique<korvelcore::korvel_segment_buffers>(sources);
    auto stft = std::make_unique<korvelcore::stft_buffers>(347136);
    for (Eigen::Index t = 0; t < buffers->mix.cols(); ++t) {
        const float time = static_cast<float>(t) / 44100.0f;
        buffers->mix(0, t) = 0.3f * std::sin(6.2831855f * 220.0f * time) +
                             0.1f * std::sin(6.2831855f * 3130.0f * time);
        buffers->mix(1, t) = 0.3f * std::sin(6.2831855f * 330.0f * time) +
                             0.05f * std::sin(6.2831855f * 7200.0f * time);
    }

    double total = 0.0;
    for (int i = 0; i < segments; ++i) {
        const auto start = std::chrono::steady_clock::now();
        korvelcore::model_inference(model, *buffers, *stft, [](float, const std::string &) {},
                                    0.0f, 1.0f);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        total += seconds;
        std::printf("segment %d: %.3f s\n", i, seconds);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%d-source forward pass, one thread: %.3f s per segment (mean of %d), "
                "%.2f s of audio per second\n",
                sources, total / segments, segments, 343980.0 / 44100.0 / (total / segments));
    std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
