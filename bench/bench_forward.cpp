// Time of one segment's forward pass on one thread, and the process's peak memory.
//
//   bench_forward MODEL_FILE [SEGMENTS]
//
// Runs SEGMENTS (default 3) forward passes over a synthetic 343980-sample stereo segment with
// one set of segment and STFT buffers, as one worker does, and reports each pass's time.

#include "bench/segment_timing.hpp"
#include "model/model_load.hpp"

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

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
    Eigen::MatrixXf mix(2, 343980);
    for (Eigen::Index t = 0; t < mix.cols(); ++t) {
        const float time = static_cast<float>(t) / 44100.0f;
        mix(0, t) = 0.3f * std::sin(6.2831855f * 220.0f * time) +
                    0.1f * std::sin(6.2831855f * 3130.0f * time);
        mix(1, t) = 0.3f * std::sin(6.2831855f * 330.0f * time) +
                    0.05f * std::sin(6.2831855f * 7200.0f * time);
    }

    const std::vector<double> times = time_segment_passes(model, mix, segments);
    double total = 0.0;
    for (int i = 0; i < segments; ++i) {
        total += times[size_t(i)];
        std::printf("segment %d: %.3f s\n", i, times[size_t(i)]);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%d-source forward pass, one thread: %.3f s per segment (mean of %d), "
                "%.2f s of audio per second\n",
                sources, total / segments, segments, 343980.0 / 44100.0 / (total / segments));
    std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
