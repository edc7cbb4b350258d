// One segment of the four-source network against reference outputs computed independently in
// double precision.

#include "inference/model_inference.hpp"
#include "layers/dsp.hpp"
#include "model/model_load.hpp"
#include "tests/golden_npy.hpp"
#include "tests/temp_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

const std::string reference_dir = golden_dir();

// The reference model, made once into the build directory.
std::string golden_model_path() {
    return temp_files::build_dir_file("g4.bin", "/usr/bin/python3 " + reference_dir +
                                                    "/make_model.py --sources 4 --seed 1234");
}

TEST(GoldenSegment, FourSourceTargetsMatchReference) {
    if (!std::filesystem::exists(reference_dir + "/segment4/targets.npy"))
        GTEST_SKIP() << "no reference outputs in " << reference_dir;
    const std::string model_path = golden_model_path();
    ASSERT_FALSE(model_path.empty()) << "could not make the reference model";

    korvelcore::korvel_model model;
    ASSERT_TRUE(korvelcore::load_korvel_model(model_path, &model));
    ASSERT_TRUE(model.is_four_source);

    const npy_array mix = read_npy(reference_dir + "/segment4/mix.npy");
    const npy_array ref = read_npy(reference_dir + "/segment4/targets.npy");
    ASSERT_EQ(mix.shape, (std::vector<long>{2, 343980}));
    ASSERT_EQ(ref.shape, (std::vector<long>{4, 2, 343980}));

    auto buffers = std::make_unique<korvelcore::korvel_segment_buffers>(4);
    auto stft = std::make_unique<korvelcore::stft_buffers>(347136);
    for (long c = 0; c < 2; ++c)
        for (long t = 0; t < 343980; ++t)
            buffers->mix(c, t) = mix.values[c * 343980 + t];

    korvelcore::model_inference(model, *buffers, *stft, [](float, const std::string &) {}, 0.0f,
                                1.0f);

    for (long s = 0; s < 4; ++s) {
        double sum_sq = 0.0, max_diff = 0.0;
        for (long c = 0; c < 2; ++c)
            for (long t = 0; t < 343980; ++t) {
                const double r = ref.values[(s * 2 + c) * 343980 + t];
                const double v = buffers->targets_out(s, c, t);
                ASSERT_TRUE(std::isfinite(v));
                sum_sq += r * r;
                max_diff = std::max(max_diff, std::abs(v - r));
            }
        const double rms = std::sqrt(sum_sq / (2 * 343980));
        EXPECT_LE(max_diff / rms, 1e-5) << "source " << s << ": max |diff| " << max_diff
                                        << ", RMS " << rms;
        std::printf("source %ld: max|diff| / RMS = %.3g\n", s, max_diff / rms);
    }
}

} // namespace
