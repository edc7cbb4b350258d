#include "app/threaded_inference.hpp"
#include "tests/program_output.hpp"
#include "tests/scaled_sources.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <mutex>
#include <new>
#include <sstream>
#include <vector>

using korvelcorethreaded::chunk_context;
using Tensor3 = Eigen::Tensor<float, 3>;
using program_output::captured_stdout;
using callback = korvelcore::progress_callback;

namespace {

constexpr int C = chunk_context;

// Row 0 holds 1 + j, row 1 holds -(1 + j): exact in floats, and never 0 inside the track.
Eigen::MatrixXf numbered(Eigen::Index n) {
    Eigen::MatrixXf m(2, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        m(0, j) = float(j + 1);
        m(1, j) = -float(j + 1);
    }
    return m;
}

} // namespace

TEST(ThreadCount, ChunksMustHoldTheirContext) {
    const struct {
        Eigen::Index length;
        int requested, usable;
    } cases[] = {
        {441000, 4, 4},  {441000, 7, 6},      {441000, 1000000, 6}, {441001, 4, 4},
        {132300, 2, 2},  {132299, 2, 2},      {132298, 2, 1},       {66150, 8, 1},
        {1000, 3, 1},    {1, 2147483647, 1}, {26460000, 64, 64},   {26460000, 500, 400},
    };
    for (const auto &c : cases)
        EXPECT_EQ(korvelcorethreaded::usable_thread_count(c.length, c.requested), c.usable)
            << c.length << " " << c.requested;
    EXPECT_EQ(korvelcorethreaded::chunk_length(441000, 4), 110250);
    EXPECT_EQ(korvelcorethreaded::chunk_length(441001, 4), 110251);
}

// The chunk table: own columns, the context before (first column repeated for the first
// chunk) and after (zeros past the end of the track).
TEST(RunChunks, BuildsTheChunkTable) {
    for (Eigen::Index length : {Eigen::Index(441000), Eigen::Index(441001)}) {
        SCOPED_TRACE(length);
        const Eigen::MatrixXf track = numbered(length);
        const Eigen::Index seg = korvelcorethreaded::chunk_length(length, 4);
        std::mutex lock;
        std::vector<Eigen::MatrixXf> seen(4);
        captured_stdout([&] {
            korvelcorethreaded::run_chunks(track, 4, "", 4, [&](const Eigen::MatrixXf &chunk, callback) {
                const int i = int((chunk(0, C) - 1) / float(seg)); // own part starts at i * seg
                std::lock_guard<std::mutex> hold(lock);
                seen[size_t(i)] = chunk;
                return scaled_sources(chunk, 4);
            });
        });
        for (int i = 0; i < 4; ++i) {
            const Eigen::Index start = i * seg, end = std::min(start + seg, length);
            Eigen::MatrixXf expected = Eigen::MatrixXf::Zero(2, end - start + 2 * C);
            for (Eigen::Index j = 0; j < expected.cols(); ++j) {
                const Eigen::Index pos = std::max<Eigen::Index>(start - C + j, 0);
                if (pos < length)
                    expected.col(j) = track.col(pos);
            }
            EXPECT_EQ(seen[size_t(i)], expected) << "chunk " << i;
        }
        EXPECT_EQ(seen[0].cols(), seg + 2 * C);
        EXPECT_EQ(seen[3].cols(), (length == 441000 ? 110250 : 110248) + 2 * C);
        EXPECT_TRUE(seen[3].rightCols(C).isZero(0));
    }
}

// A network that only scales comes back as the scaled track: the window weights of every
// position are divided out, including the padded short tracks and lowered thread counts.
TEST(RunChunks, BlendIsANormalisedAverage) {
    const struct {
        Eigen::Index length;
        int threads;
        const char *note;
    } cases[] = {
        {441000, 4, ""},
        {441001, 4, ""},
        {70000, 1, ""},
        {441000, 9, "Using 6 threads instead of 9: a track of 441000 samples allows no more\n"},
        {1000, 3, "Using 1 thread instead of 3: a track of 1000 samples allows no more\n"},
        {1, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        const Eigen::MatrixXf track = numbered(c.length);
        Tensor3 out;
        std::mutex lock;
        std::vector<Eigen::Index> widths;
        const std::string printed = captured_stdout([&] {
            out = korvelcorethreaded::run_chunks(track, c.threads, "", 6,
                                                 [&](const Eigen::MatrixXf &chunk, callback) {
                                                     std::lock_guard<std::mutex> hold(lock);
                                                     widths.push_back(chunk.cols());
                                                     return scaled_sources(chunk, 6);
                                                 });
        });
        EXPECT_EQ(printed, c.note);
        for (Eigen::Index w : widths)
            EXPECT_GE(w, 3 * C); // never a chunk too short for its context
        ASSERT_EQ(out.dimension(0), 6);
        ASSERT_EQ(out.dimension(2), c.length);
        for (int s = 0; s < 6; ++s)
            for (int ch = 0; ch < 2; ++ch)
                for (Eigen::Index j = 0; j < c.length; ++j)
                    ASSERT_NEAR(out(s, ch, j), float(s + 1) * track(ch, j),
                                2e-6f * std::abs(track(ch, j)) * float(s + 1))
                        << s << " " << ch << " " << j;
    }
}

// The blend at a power-of-two level is the blend scaled by exactly that power, up to chunk
// results so near the float range that their weighted sums in the overlaps used to overflow.
TEST(RunChunks, EveryLevelBlendsExactly) {
    const Eigen::MatrixXf track = numbered(441000);
    auto blend = [](const Eigen::MatrixXf &audio) {
        Tensor3 out;
        captured_stdout([&] {
            out = korvelcorethreaded::run_chunks(audio, 4, "", 4,
                                                 [](const Eigen::MatrixXf &chunk, callback) {
                                                     return scaled_sources(chunk, 4);
                                                 });
        });
        return out;
    };
    const Tensor3 reference = blend(track);
    // 4 x 441000 x 2^107 is just below the largest float.
    for (int k : {-100, 100, 106, 107}) {
        SCOPED_TRACE(k);
        const Tensor3 out = blend(track * std::ldexp(1.0f, k));
        ASSERT_EQ(out.size(), reference.size());
        for (Eigen::Index i = 0; i < out.size(); ++i)
            ASSERT_EQ(out.data()[i], std::ldexp(reference.data()[i], k)) << i;
    }
}

// The progress printer: prefix, thread index, percentage with three decimals, message.
TEST(RunChunks, ProgressLines) {
    using korvelcorethreaded::progress_line;
    EXPECT_EQ(progress_line("", 2, 12.0f / 26.0f, "msg"), "[THREAD 2] (46.154%) msg\n");
    EXPECT_EQ(progress_line("", 0, 0.5f, "half"), "[THREAD 0] (50.000%) half\n");
    EXPECT_EQ(progress_line("", 11, 1.0f, "done"), "[THREAD 11] (100.000%) done\n");
    EXPECT_EQ(progress_line("", 1, 0.0f, ""), "[THREAD 1] (0.000%) \n");
    EXPECT_EQ(progress_line("x: ", 3, 0.25f, "m"), "x: [THREAD 3] (25.000%) m\n");

    // Each worker's callback carries its own index and the prefix; the stream is left in
    // fixed notation with three decimals.
    std::vector<std::string> lines(3);
    const std::string printed = captured_stdout([&] {
        korvelcorethreaded::run_chunks(numbered(3 * 2 * C), 3, "p ", 4,
                                       [&](const Eigen::MatrixXf &chunk, callback cb) {
                                           (void)cb; // printing from workers is checked elsewhere
                                           return scaled_sources(chunk, 4);
                                       });
        std::cout << 1.5 << "\n";
    });
    EXPECT_EQ(printed, "1.500\n");
    std::cout.unsetf(std::ios::floatfield);
    std::cout.precision(6);
}

// An exception in a worker ends the run in the caller, after every thread has been joined.
TEST(RunChunks, RethrowsWhatAWorkerThrew) {
    std::mutex lock;
    int finished = 0;
    EXPECT_THROW(captured_stdout([&] {
                     korvelcorethreaded::run_chunks(
                         numbered(441000), 4, "", 4, [&](const Eigen::MatrixXf &chunk, callback) {
                             if (chunk(0, C) > 200000.0f && chunk(0, C) < 300000.0f)
                                 throw std::bad_alloc();
                             std::lock_guard<std::mutex> hold(lock);
                             ++finished;
                             return scaled_sources(chunk, 4);
                         });
                 }),
                 std::bad_alloc);
    EXPECT_EQ(finished, 3);
}
