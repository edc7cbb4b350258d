#include "app/threaded_inference.hpp"

#include "app/model_apply.hpp"
#include "inference/heap.hpp"
#include "conv/shape_check.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

namespace korvelcorethreaded {

namespace {

constexpr Eigen::Index context = chunk_context;

// Chunk i of the track: its own columns [start, end) with `context` columns on each side; the
// first chunk repeats the first column before the track, the last has zeros after it.
Eigen::MatrixXf make_chunk(const Eigen::MatrixXf &audio, Eigen::Index start, Eigen::Index end,
                           bool first) {
    const Eigen::Index length = audio.cols();
    const Eigen::Index len = end - start;
    Eigen::MatrixXf chunk = Eigen::MatrixXf::Zero(2, len + 2 * context); // (2, len + 2C)
    if (first)
        chunk.leftCols(context).colwise() = audio.col(0);
    else
        chunk.leftCols(context) = audio.middleCols(start - context, context);
    chunk.middleCols(context, len) = audio.middleCols(start, len);
    const Eigen::Index after = std::min(context, length - end);
    chunk.middleCols(context + len, after) = audio.middleCols(end, after);
    return chunk;
}

Eigen::Tensor<float, 3> run_chunks_on(const Eigen::MatrixXf &audio, int n,
                                      const std::string &prefix, int sources,
                                      const chunk_inference &infer) {
    const Eigen::Index length = audio.cols();
    std::vector<korvelcore::progress_callback> callbacks;
    for (int i = 0; i < n; ++i)
        callbacks.emplace_back([i, prefix](float progress, const std::string &message) {
            std::cout << progress_line(prefix, i, progress, message) << std::flush;
        });

    const Eigen::Index seg = chunk_length(length, n);
    std::vector<Eigen::MatrixXf> chunks;
    std::vector<Eigen::Index> starts;
    for (int i = 0; i < n; ++i) {
        const Eigen::Index start = i * seg;
        starts.push_back(start);
        chunks.push_back(make_chunk(audio, start, std::min(start + seg, length), i == 0));
    }

    std::vector<Eigen::Tensor<float, 3>> results(static_cast<size_t>(n)); // (S, 2, len_i + 2C) each
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    std::exception_ptr start_error;
    try {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                try {
                    results[size_t(i)] = infer(chunks[size_t(i)], callbacks[size_t(i)]);
                } catch (...) {
                    errors[size_t(i)] = std::current_exception();
                }
            });
    } catch (...) {
        start_error = std::current_exception(); // the threads already started still end first
    }
    for (std::thread &t : threads)
        t.join();
    if (start_error)
        std::rethrow_exception(start_error);
    for (const std::exception_ptr &e : errors)
        if (e)
            std::rethrow_exception(e);
    chunks.clear();

    // Window over the chunk length: rising over the left context, 1 in the middle, falling
    // over the last C samples and the right context.
    std::vector<float> window(static_cast<size_t>(seg));
    const Eigen::Index peak = (seg + 1) / 2;
    for (Eigen::Index k = 0; k < seg; ++k)
        window[size_t(k)] = float(std::min(k + 1, seg - k)) / float(peak);

    // A position takes weights summing to at most 2 from at most two chunks: results of a
    // quarter of the float range or more are blended at a quarter of their size, so the
    // weighted sum cannot overflow where the average it becomes does not. Exact, as it scales
    // by a power of two; other results blend unscaled.
    float largest = 0.0f;
    for (const Eigen::Tensor<float, 3> &result : results)
        for (Eigen::Index k = 0; k < result.size(); ++k)
            largest = std::max(largest, std::abs(result.data()[k]));
    const bool near_float_range = largest >= std::ldexp(1.0f, 126);
    const float down = near_float_range ? 0.25f : 1.0f, up = near_float_range ? 4.0f : 1.0f;

    const Eigen::Index stride = 2 * sources; // floats per sample position in an (S, 2, L) tensor
    Eigen::Tensor<float, 3> out(sources, 2, length); // (S, 2, L)
    out.setZero();
    std::vector<float> weight_sum(size_t(length), 0.0f);
    for (int i = 0; i < n; ++i) {
        const float *result = results[size_t(i)].data();
        for (Eigen::Index j = 0; j < seg + 2 * context; ++j) {
            const Eigen::Index pos = starts[size_t(i)] - context + j;
            if (pos < 0 || pos >= length)
                continue;
            const float weight = j < context ? window[size_t(j)]
                                 : j < seg   ? 1.0f
                                             : window[size_t(seg + 2 * context - 1 - j)];
            for (Eigen::Index q = 0; q < stride; ++q)
                out.data()[stride * pos + q] += weight * (result[stride * j + q] * down);
            weight_sum[size_t(pos)] += weight;
        }
    }
    for (Eigen::Index pos = 0; pos < length; ++pos)
        if (weight_sum[size_t(pos)] > 0.0f)
            for (Eigen::Index q = 0; q < stride; ++q)
                out.data()[stride * pos + q] = out.data()[stride * pos + q] /
                                               weight_sum[size_t(pos)] * up;
    return out;
}

} // namespace

int chunk_length(Eigen::Index length, int n) {
    return int(std::ceil(float(length) / float(n)));
}

int usable_thread_count(Eigen::Index length, int n) {
    // ceil(L / m) >= 2C needs m < L / (2C - 1) + 1: no need to try larger counts.
    int m = int(std::min<Eigen::Index>(n, length / (2 * context - 1) + 1));
    for (; m > 1; --m) {
        const Eigen::Index seg = chunk_length(length, m);
        if (seg >= 2 * context && length - (m - 1) * seg >= context)
            break;
    }
    return m;
}

std::string progress_line(const std::string &prefix, int index, float progress,
                          const std::string &message) {
    std::ostringstream line;
    line << std::fixed << std::setprecision(3) << prefix << "[THREAD " << index << "] ("
         << std::setw(3) << double(progress * 100.0f) << "%) " << message << '\n';
    return line.str();
}

Eigen::Tensor<float, 3> run_chunks(const Eigen::MatrixXf &audio, int n,
                                   const std::string &prefix, int sources,
                                   const chunk_inference &infer) {
    korvelcore::keep_freed_memory(); // before the workers start, so that they share the main heap
    std::cout << std::fixed << std::setprecision(3);
    const Eigen::Index length = audio.cols();
    const int usable = usable_thread_count(length, n);
    if (usable < n) {
        std::cout << "Using " + std::to_string(usable) + " thread" + (usable > 1 ? "s" : "") +
                         " instead of " + std::to_string(n) + ": a track of " +
                         std::to_string(length) + " samples allows no more\n"
                  << std::flush;
        n = usable;
    }
    if (length >= 2 * context)
        return run_chunks_on(audio, n, prefix, sources, infer);

    // Too short for one chunk's context: run on zeros after the track, keep its own length.
    Eigen::MatrixXf padded = Eigen::MatrixXf::Zero(2, 2 * context);
    padded.leftCols(length) = audio;
    const Eigen::Tensor<float, 3> out = run_chunks_on(padded, n, prefix, sources, infer);
    Eigen::Tensor<float, 3> cropped(sources, 2, length); // the first columns of (S, 2, 2C)
    std::copy_n(out.data(), cropped.size(), cropped.data());
    return cropped;
}

void require_track(const char *function, const Eigen::MatrixXf &audio, int n) {
    korvelcore::require_stereo(function, audio);
    if (n < 1)
        korvelcore::refuse_shape(function, "thread count", std::to_string(n), "at least 1");
}

Eigen::Tensor<float, 3> threaded_inference(const korvelcore::korvel_model &model,
                                           const Eigen::MatrixXf &audio, int n,
                                           const std::string &prefix) {
    require_track("threaded_inference", audio, n);
    return run_chunks(audio, n, prefix, model.is_four_source ? 4 : 6,
                      [&](const Eigen::MatrixXf &chunk, korvelcore::progress_callback callback) {
                          return korvelcore::korvel_inference(model, chunk, callback);
                      });
}

} // namespace korvelcorethreaded
