// Speed and memory of a separation with a generated four-source model (random weights): one
// segment's forward pass on one thread, then a 60-second clip through korvel_mt on one thread
// and on every core (wall time, real-time factor, peak resident memory).
//
//   bench_run [segment passes, default 3]

#include "audio/audio_io.hpp"
#include "bench/segment_timing.hpp"
#include "model/model_load.hpp"
#include "model/model_maker.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Tones and a little noise, the same on every run.
korvelaudio::audio_data synthetic_clip(double seconds) {
    korvelaudio::audio_data a;
    a.channel_count = 2;
    a.sample_rate = 44100;
    const long frames = long(seconds * 44100);
    a.samples.resize(size_t(2 * frames));
    unsigned state = 1;
    for (long j = 0; j < frames; ++j) {
        state = state * 1664525u + 1013904223u;
        const float noise = float(state >> 8) / float(1 << 24) - 0.5f;
        const float t = float(j) / 44100.0f;
        a.samples[size_t(2 * j)] = 0.3f * std::sin(6.2831853f * 110.0f * t) + 0.05f * noise;
        a.samples[size_t(2 * j + 1)] = 0.3f * std::sin(6.2831853f * 165.0f * t) + 0.05f * noise;
    }
    return a;
}

struct program_run {
    double wall_seconds;
    long peak_kib;
    int status;
};

// Runs korvel_mt with its output discarded; peak memory from the child's resource usage.
program_run run_korvel_mt(const std::string &program, const std::vector<std::string> &args) {
    std::fflush(stdout); // or the child would print this process's pending output again
    const auto start = clock_type::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return {seconds_since(start), usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

} // namespace

int main(int argc, char **argv) {
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char name[] = "/tmp/korvel_bench_XXXXXX";
    if (!mkdtemp(name)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = name;
    const std::string model_file = (dir / "model_4s.bin").string();
    if (!korvelcore::make_korvel_model_file(model_file, 4, 1))
        return 1;

    // One segment through the network on this thread.
    {
        korvelcore::korvel_model model;
        if (!korvelcore::load_korvel_model(model_file, &model))
            return 1;
        const korvelaudio::audio_data clip = synthetic_clip(343980 / 44100.0 + 0.1);
        std::vector<double> times = time_segment_passes(
            model, Eigen::Map<const Eigen::MatrixXf>(clip.samples.data(), 2, 343980), passes);
        std::sort(times.begin(), times.end());
        std::printf("\nsegment forward pass (343980 samples, 7.8 s), 1 thread: best %.3f s, "
                    "median %.3f s over %d passes\n",
                    times.front(), times[times.size() / 2], passes);
    }

    // A 60-second clip through the program.
    const double clip_seconds = 60.0;
    const std::string clip_file = (dir / "clip60.wav").string();
    if (korvelaudio::encode_wav_to_disk(synthetic_clip(clip_seconds), clip_file) != 0)
        return 1;
    const std::string program =
        (fs::read_symlink("/proc/self/exe").parent_path() / "korvel_mt").string();
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("60-second clip through korvel_mt:\n");
    std::printf("  threads   wall (s)   real-time factor   peak memory (MiB)\n");
    for (int threads : {1, cores}) {
        const program_run r =
            run_korvel_mt(program, {model_file, clip_file, (dir / "stems").string(),
                                    std::to_string(threads)});
        if (r.status != 0) {
            std::fprintf(stderr, "korvel_mt exited with status %d\n", r.status);
            return 1;
        }
        std::printf("  %7d   %8.2f   %16.2f   %17.0f\n", threads, r.wall_seconds,
                    clip_seconds / r.wall_seconds, double(r.peak_kib) / 1024.0);
        if (threads == cores)
            break;
    }
    fs::remove_all(dir);
    return 0;
}
