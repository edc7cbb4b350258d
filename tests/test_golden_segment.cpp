// One segment of each network (four sources, six sources, third generation) against reference
// outputs computed independently in double precision.

#include "inference/model_inference.hpp"
#include "inference/model_inference_v3.hpp"
#include "layers/dsp.hpp"
#include "model/model_load.hpp"
#include "model/model_load_v3.hpp"
#include "tests/golden_npy.hpp"
#include "tests/temp_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

const std::string reference_dir = golden_dir();
constexpr long segment_samples = 343980;

void ignore_progress(float, const std::string &) {}

// The segment's targets (sources, 2, 343980) from the model file at `path`, or an empty
// tensor when the model does not load as the expected kind.
using forward_pass = Eigen::Tensor<float, 3> (*)(const std::string &path, const npy_array &mix);

template <class Buffers> void fill_mix(Buffers &buffers, const npy_array &mix) {
    for (long c = 0; c < 2; ++c)
        for (long t = 0; t < segment_samples; ++t)
            buffers.mix(c, t) = mix.values[c * segment_samples + t];
}

template <int nb_sources>
Eigen::Tensor<float, 3> korvel_forward(const std::string &path, const npy_array &mix) {
    korvelcore::korvel_model model;
    if (!korvelcore::load_korvel_model(path, &model) || model.is_four_source != (nb_sources == 4))
        return {};
    auto buffers = std::make_unique<korvelcore::korvel_segment_buffers>(nb_sources);
    auto stft = std::make_unique<korvelcore::stft_buffers>(buffers->padded_segment_samples);
    fill_mix(*buffers, mix);
    korvelcore::model_inference(model, *buffers, *stft, ignore_progress, 0.0f, 1.0f);
    return buffers->targets_out;
}

Eigen::Tensor<float, 3> korvel_v3_forward(const std::string &path, const npy_array &mix) {
    auto model = std::make_unique<korvelcore_v3::korvel_v3_model>();
    if (!korvelcore_v3::load_korvel_v3_model(path, model.get()))
        return {};
    auto buffers = std::make_unique<korvelcore_v3::korvel_v3_segment_buffers>();
    auto stft = std::make_unique<korvelcore::stft_buffers>(buffers->padded_segment_samples);
    fill_mix(*buffers, mix);
    korvelcore_v3::model_v3_inference(*model, *buffers, *stft, ignore_progress, 0.0f, 1.0f);
    return buffers->targets_out;
}

struct golden_case {
    const char *name;
    const char *model_file;      // made once into the build directory
    const char *make_model_args; // for make_model.py
    const char *segment_dir;     // targets.npy of this network on segment4/mix.npy
    long nb_sources;
    forward_pass run;
};

// Names the network in failure messages instead of dumping the struct's bytes.
void PrintTo(const golden_case &g, std::ostream *os) { *os << g.name; }

const golden_case golden_cases[] = {
    {"FourSource", "g4.bin", "--sources 4 --seed 1234", "segment4", 4, korvel_forward<4>},
    {"SixSource", "g6.bin", "--sources 6 --seed 1234", "segment6", 6, korvel_forward<6>},
    {"ThirdGeneration", "g3.bin", "--v3 --seed 1234", "segment3", 4, korvel_v3_forward},
};

struct GoldenSegment : testing::TestWithParam<golden_case> {};

TEST_P(GoldenSegment, TargetsMatchReference) {
    const golden_case &g = GetParam();
    const std::string targets_path = reference_dir + "/" + g.segment_dir + "/targets.npy";
    if (!std::filesystem::exists(targets_path))
        GTEST_SKIP() << "no reference outputs in " << reference_dir;
    const std::string model_path = temp_files::build_dir_file(
        g.model_file, "/usr/bin/python3 " + reference_dir + "/make_model.py " + g.make_model_args);
    ASSERT_FALSE(model_path.empty()) << "could not make the reference model " << g.model_file;

    const npy_array mix = read_npy(reference_dir + "/segment4/mix.npy");
    const npy_array ref = read_npy(targets_path);
    ASSERT_EQ(mix.shape, (std::vector<long>{2, segment_samples}));
    ASSERT_EQ(ref.shape, (std::vector<long>{g.nb_sources, 2, segment_samples}));

    const Eigen::Tensor<float, 3> ours = g.run(model_path, mix);
    ASSERT_EQ(ours.dimension(0), g.nb_sources) << "could not load or run " << model_path;
    ASSERT_EQ(ours.dimension(1), 2);
    ASSERT_EQ(ours.dimension(2), segment_samples);

    for (long s = 0; s < g.nb_sources; ++s) {
        double sum_sq = 0.0, max_diff = 0.0;
        for (long c = 0; c < 2; ++c)
            for (long t = 0; t < segment_samples; ++t) {
                const double r = ref.values[(s * 2 + c) * segment_samples + t];
                const double v = ours(s, c, t);
                ASSERT_TRUE(std::isfinite(v)) << "source " << s << " channel " << c << " sample " << t;
                sum_sq += r * r;
                max_diff = std::max(max_diff, std::abs(v - r));
            }
        const double rms = std::sqrt(sum_sq / (2 * segment_samples));
        EXPECT_LE(max_diff / rms, 1e-5) << "source " << s << ": max |diff| " << max_diff
                                        << ", RMS " << rms;
        std::printf("%s source %ld: max|diff| / RMS = %.3g\n", g.name, s, max_diff / rms);
    }
}

INSTANTIATE_TEST_SUITE_P(Networks, GoldenSegment, testing::ValuesIn(golden_cases),
                         [](const testing::TestParamInfo<golden_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
