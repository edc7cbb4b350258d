/*
 * Runs the full v3 forward pass on one segment with a randomised model, checking its progress
 * messages, output shape, repeatability and handling of silence. The fixture builds the model,
 * segment buffers and STFT buffers once per suite and shares them across tests. Each test writes
 * its mix into buffers->mix, calls model_v3_inference through run, and reads buffers->targets_out.
 * run collects every (progress, message) pair the callback receives, starting at the given
 * progress and spanning the given share.
 */
#include <gtest/gtest.h>

#include "inference/korvel_v3_segment_buffers.hpp"
#include "inference/model_inference_v3.hpp"
#include "layers/dsp.hpp"
#include "model/korvel_v3_model.hpp"
#include "tests/v3_random_model.hpp"

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

using Eigen::Tensor;
using korvelcore_v3::korvel_v3_model;
using korvelcore_v3::korvel_v3_segment_buffers;

namespace {

struct forward_pass : ::testing::Test {
    static korvel_v3_model *model;
    static korvel_v3_segment_buffers *buffers;
    static korvelcore::stft_buffers *stft;

    // Seed 42 fixes the weights for the whole suite; the STFT buffers are sized from the segment
    // buffers, so those must exist first, and teardown deletes in reverse order.
    static void SetUpTestSuite() {
        model = new korvel_v3_model();
        v3_testing::randomise(*model, 42);
        buffers = new korvel_v3_segment_buffers();
        stft = new korvelcore::stft_buffers(buffers->padded_segment_samples);
    }
    static void TearDownTestSuite() {
        delete stft;
        delete buffers;
        delete model;
    }

    using messages = std::vector<std::pair<float, std::string>>;

    static messages run(float progress, float share) {
        messages heard;
        // The callback appends each message as it arrives, so the returned list keeps their order.
        korvelcore_v3::model_v3_inference(
            *model, *buffers, *stft,
            [&](float p, const std::string &m) { heard.emplace_back(p, m); }, progress, share);
        return heard;
    }

    static void random_mix(unsigned seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> n(0.0f, 0.1f);
        // Every sample of the mix is drawn from a normal distribution with deviation 0.1,
        // reproducible for a given seed.
        for (Eigen::Index i = 0; i < buffers->mix.size(); ++i) buffers->mix.data()[i] = n(rng);
    }
};

korvel_v3_model *forward_pass::model = nullptr;
korvel_v3_segment_buffers *forward_pass::buffers = nullptr;
korvelcore::stft_buffers *forward_pass::stft = nullptr;

} // namespace

TEST_F(forward_pass, ReportsItsLevelsAndRepeatsItself) {
    random_mix(1);
    const messages heard = run(0.0f, 1.0f);
    // Copied so that the second run can be compared against it.
    const Tensor<float, 3> first = buffers->targets_out;

    ASSERT_EQ(heard.size(), 33u);
    const char *expected[33] = {
        "3., apply_model mix shape: (2, 343980)", "buffers.z: 2, 2049, 336", "buffers.x: 4, 2048, 336",
        "Freq branch: normalized", "Time branch: normalized", "Time encoder 0", "Freq encoder 0",
        "Freq branch: applied frequency embedding", "Time encoder 1", "Freq encoder 1",
        "Time encoder 2", "Freq encoder 2", "Time encoder 3", "Freq encoder 3", "Time encoder 4",
        "Freq encoder 4", "Shared encoder 5", "Shared decoder 0", "Freq decoder 1",
        "Time decoder 1", "Freq decoder 2", "Time decoder 2", "Freq decoder 3", "Time decoder 3",
        "Freq decoder 4", "Time decoder 4", "Freq decoder 5", "Time decoder 5", "Mask + istft",
        "mix: 2, 343980", "mix: 2, 343980", "mix: 2, 343980", "mix: 2, 343980"};
    for (int i = 0; i < 33; ++i) EXPECT_EQ(heard[i].second, expected[i]) << i;
    // The first five messages (shapes and the two normalisations) report at the starting progress,
    // 0.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(heard[i].first, 0.0f);
    // Progress moves in steps of 1/22 ≈ 0.045454547 of the share: Time encoder 0 at step 1, Shared
    // encoder 5 at step 11 (0.5), and Time decoder 5 at step 22 (1.0).
    EXPECT_EQ(heard[5].first, 0.045454547f);
    EXPECT_EQ(heard[7].first, heard[6].first); // the embedding reports at P(2)
    EXPECT_EQ(heard[16].first, 0.5f);
    EXPECT_EQ(heard[27].first, 1.0f);
    for (int i = 28; i < 33; ++i) EXPECT_EQ(heard[i].first, 1.0f);
    // From Time encoder 0 through Time decoder 5, progress never goes back.
    for (int i = 6; i < 28; ++i) EXPECT_GE(heard[i].first, heard[i - 1].first);

    ASSERT_EQ(first.dimensions(), (Eigen::array<Eigen::Index, 3>{4, 2, 343980}));
    double energy = 0;
    for (Eigen::Index i = 0; i < first.size(); ++i) {
        ASSERT_TRUE(std::isfinite(first.data()[i])) << i;
        energy += double(first.data()[i]) * first.data()[i];
    }
    // Nonzero energy shows the random model produces output rather than silence.
    EXPECT_GT(energy, 0.0);

    // Nothing carries over from one segment to the next, the LSTM state included.
    run(0.25f, 0.5f);
    for (Eigen::Index i = 0; i < first.size(); ++i) ASSERT_EQ(buffers->targets_out.data()[i], first.data()[i]) << i;
}

TEST_F(forward_pass, ProgressStartsWhereTheSegmentDoes) {
    random_mix(2);
    const messages heard = run(0.5f, 0.25f);
    EXPECT_EQ(heard[0].first, 0.5f);
    // With start 0.5 and share 0.25, step 11 of 22 gives 0.5 + 0.125 = 0.625.
    EXPECT_EQ(heard[16].first, 0.5f + (11.0f * 0.25f) * 0.045454547f);
    // The closing messages report at start plus share, 0.75.
    EXPECT_EQ(heard[28].first, 0.75f);
}

TEST_F(forward_pass, SilenceGivesSilence) {
    buffers->mix.setZero();
    // The output must be exactly zero in every sample, not merely small.
    run(0.0f, 1.0f);
    for (Eigen::Index i = 0; i < buffers->targets_out.size(); ++i)
        ASSERT_EQ(buffers->targets_out.data()[i], 0.0f) << i;
}
