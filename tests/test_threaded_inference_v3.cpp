/*
 * Tests the third-generation threaded separation end to end on a generated model. The suite
 * fixture writes a model file to the temp directory, loads it once with its console output
 * swallowed, deletes the file, and shares the model pointer with every test until teardown frees
 * it. Each test builds stereo audio with clip or zeros and runs separate, which hides the progress
 * lines. Most tests then check the output shape, finiteness and per-source energy through
 * expect_finite_stems.
 */
#include <gtest/gtest.h>

#include "app/threaded_inference_v3.hpp"
#include "model/korvel_v3_model.hpp"
#include "model/model_load_v3.hpp"
#include "model/model_maker.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

using Eigen::Tensor;

namespace {

// A generated third-generation model file, loaded once for the whole suite.
struct V3Separation : ::testing::Test {
    static korvelcore_v3::korvel_v3_model *model;

    static void SetUpTestSuite() {
        // The process id in the name keeps two runs of the suite at once from writing the same
        // file.
        const std::string path = (std::filesystem::temp_directory_path() /
                                  ("korvel_v3_driver_" + std::to_string(getpid()) + ".bin"))
                                     .string();
        ASSERT_TRUE(korvelcore::make_korvel_v3_model_file(path, 5));
        model = new korvelcore_v3::korvel_v3_model();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool loaded = korvelcore_v3::load_korvel_v3_model(path, model);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // The file is removed before the load result is asserted, so a failed load still leaves no
        // file behind.
        std::remove(path.c_str());
        ASSERT_TRUE(loaded);
    }
    static void TearDownTestSuite() {
        delete model;
        model = nullptr;
    }

    static Eigen::MatrixXf clip(Eigen::Index samples) {
        // The fixed seed makes every clip of a given length identical across tests and runs.
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        Eigen::MatrixXf audio(2, samples);
        for (Eigen::Index t = 0; t < samples; ++t) {
            // This is a 220 Hz sine of amplitude 0.3 at 44100 samples per second; the right
            // channel is half the left, each with its own noise.
            const float s = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * float(t) / 44100.0f);
            audio(0, t) = s + noise(rng);
            audio(1, t) = 0.5f * s + noise(rng);
        }
        return audio;
    }

    static Tensor<float, 3> separate(const Eigen::MatrixXf &audio, int threads) {
        testing::internal::CaptureStdout(); // the progress lines
        Tensor<float, 3> out = korvelcorethreaded_v3::threaded_inference(*model, audio, threads, "");
        testing::internal::GetCapturedStdout();
        return out;
    }

    static void expect_finite_stems(const Tensor<float, 3> &out, Eigen::Index samples) {
        ASSERT_EQ(out.dimension(0), 4);
        ASSERT_EQ(out.dimension(1), 2);
        ASSERT_EQ(out.dimension(2), samples);
        for (Eigen::Index i = 0; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out.data()[i])) << i;
        for (int s = 0; s < 4; ++s) {
            double energy = 0;
            // Only channel 0 is summed, so a source silent on the left fails even if its right
            // channel carries signal.
            for (Eigen::Index t = 0; t < samples; ++t) energy += double(out(s, 0, t)) * out(s, 0, t);
            EXPECT_GT(energy, 0.0) << "source " << s;
        }
    }
};

korvelcore_v3::korvel_v3_model *V3Separation::model = nullptr;

} // namespace

TEST_F(V3Separation, ThreeSecondsGiveFourStemsTheSameTwice) {
    const Eigen::MatrixXf audio = clip(3 * 44100);
    // Reseeding rand with the same value before each run is what lets the two outputs be compared
    // bit for bit.
    std::srand(11);
    const Tensor<float, 3> first = separate(audio, 1);
    expect_finite_stems(first, audio.cols());
    std::srand(11); // the same shift
    const Tensor<float, 3> second = separate(audio, 1);
    for (Eigen::Index i = 0; i < first.size(); ++i) ASSERT_EQ(first.data()[i], second.data()[i]) << i;
}

TEST_F(V3Separation, TooManyThreadsAreLowered) {
    // Three seconds leave room for two chunks of at least 66150 samples.
    const Eigen::MatrixXf audio = clip(3 * 44100);
    expect_finite_stems(separate(audio, 8), audio.cols());
}

TEST_F(V3Separation, ShortTrackIsPaddedAndCroppedBack) {
    // One second is 44100 samples, under the 66150-sample chunk minimum, yet the output must keep
    // exactly 44100 samples.
    const Eigen::MatrixXf audio = clip(44100);
    expect_finite_stems(separate(audio, 1), audio.cols());
}

TEST_F(V3Separation, SilenceGivesSilence) {
    const Eigen::MatrixXf audio = Eigen::MatrixXf::Zero(2, 3 * 44100);
    const Tensor<float, 3> out = separate(audio, 2);
    ASSERT_EQ(out.dimension(0), 4);
    ASSERT_EQ(out.dimension(2), audio.cols());
    for (Eigen::Index i = 0; i < out.size(); ++i) ASSERT_EQ(out.data()[i], 0.0f) << i;
}
