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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string reference_dir = golden_dir();
constexpr long segment_samples = 343980;

void ignore_progress(float, const std::string &) {}

// What a forward pass leaves behind: the targets (sources, 2, 343980) and the intermediate
// activations that its segment buffers still hold afterwards, under their names in stages.txt.
struct pass_result {
    Eigen::Tensor<float, 3> targets;
    std::map<std::string, Eigen::Tensor<float, 3>> stages;
};

// The pass over `mix` with the model file at `path`; empty targets when the model does not load
// as the expected kind.
using forward_pass = pass_result (*)(const std::string &path, const npy_array &mix);

template <class Buffers> void fill_mix(Buffers &buffers, const npy_array &mix) {
    for (long c = 0; c < 2; ++c)
        for (long t = 0; t < segment_samples; ++t)
            buffers.mix(c, t) = mix.values[c * segment_samples + t];
}

// The encoder outputs survive in the skip copies, the last decoders' outputs in x_out, xt_out.
template <class Buffers> pass_result held_stages(const Buffers &b) {
    return {b.targets_out,
            {{"enc_x_0", b.saved_0}, {"enc_x_1", b.saved_1}, {"enc_x_2", b.saved_2},
             {"enc_x_3", b.saved_3}, {"enc_xt_0", b.savedt_0}, {"enc_xt_1", b.savedt_1},
             {"enc_xt_2", b.savedt_2}, {"enc_xt_3", b.savedt_3}, {"dec_x_out", b.x_out},
             {"dec_xt_out", b.xt_out}}};
}

template <int nb_sources> pass_result korvel_forward(const std::string &path, const npy_array &mix) {
    korvelcore::korvel_model model;
    if (!korvelcore::load_korvel_model(path, &model) || model.is_four_source != (nb_sources == 4))
        return {};
    auto buffers = std::make_unique<korvelcore::korvel_segment_buffers>(nb_sources);
    auto stft = std::make_unique<korvelcore::stft_buffers>(buffers->padded_segment_samples);
    fill_mix(*buffers, mix);
    korvelcore::model_inference(model, *buffers, *stft, ignore_progress, 0.0f, 1.0f);
    return held_stages(*buffers);
}

pass_result korvel_v3_forward(const std::string &path, const npy_array &mix) {
    auto model = std::make_unique<korvelcore_v3::korvel_v3_model>();
    if (!korvelcore_v3::load_korvel_v3_model(path, model.get()))
        return {};
    auto buffers = std::make_unique<korvelcore_v3::korvel_v3_segment_buffers>();
    auto stft = std::make_unique<korvelcore::stft_buffers>(buffers->padded_segment_samples);
    fill_mix(*buffers, mix);
    korvelcore_v3::model_v3_inference(*model, *buffers, *stft, ignore_progress, 0.0f, 1.0f);
    pass_result held = held_stages(*buffers);
    held.stages.emplace("enc_x_4", buffers->saved_4);
    held.stages.emplace("enc_shared_5", buffers->x_shared_5);
    return held;
}

// One line of stages.txt: name shape=[a, b, c] mean=m std=s maxabs=x [i, j, k]=v ...
struct stage_summary {
    std::vector<long> shape;
    double mean = 0, std = 0, maxabs = 0;
    std::vector<std::pair<std::vector<long>, double>> samples; // (index, value)
};

// Three numbers "a, b, c" (from inside brackets).
std::vector<long> index_list(const std::string &text) {
    std::vector<long> v;
    std::istringstream in(text);
    for (std::string d; std::getline(in, d, ',');)
        v.push_back(std::stol(d));
    return v;
}

// The stages in the order of the file, which is the network's.
std::vector<std::pair<std::string, stage_summary>> read_stages(const std::string &path) {
    std::vector<std::pair<std::string, stage_summary>> stages;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // Brackets hold ", " between numbers: drop those blanks so every item is one word.
        for (size_t at; (at = line.find(", ")) != std::string::npos;)
            line.erase(at + 1, 1);
        std::istringstream words(line);
        std::string name, item;
        words >> name;
        stage_summary &s = stages.emplace_back(name, stage_summary{}).second;
        while (words >> item) {
            const size_t eq = item.find('=');
            const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
            if (key == "shape")
                s.shape = index_list(value.substr(1, value.size() - 2));
            else if (key == "mean")
                s.mean = std::stod(value);
            else if (key == "std")
                s.std = std::stod(value);
            else if (key == "maxabs")
                s.maxabs = std::stod(value);
            else
                s.samples.push_back({index_list(key.substr(1, key.size() - 2)), std::stod(value)});
        }
    }
    return stages;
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

    const pass_result pass = g.run(model_path, mix);
    const Eigen::Tensor<float, 3> &ours = pass.targets;
    ASSERT_EQ(ours.dimension(0), g.nb_sources) << "could not load or run " << model_path;
    ASSERT_EQ(ours.dimension(1), 2);
    ASSERT_EQ(ours.dimension(2), segment_samples);

    // The held activations first, in network order: the first one off shows where a
    // mismatch starts. Every figure is compared relative to the stage's spread.
    size_t stages_checked = 0;
    for (const auto &[name, ref_stage] :
         read_stages(reference_dir + "/" + g.segment_dir + "/stages.txt")) {
        const auto held = pass.stages.find(name);
        if (held == pass.stages.end())
            continue;
        ++stages_checked;
        const Eigen::Tensor<float, 3> &t = held->second;
        ASSERT_EQ(ref_stage.shape,
                  (std::vector<long>{t.dimension(0), t.dimension(1), t.dimension(2)}))
            << name;
        double sum = 0.0, sum_sq = 0.0, maxabs = 0.0;
        for (Eigen::Index k = 0; k < t.size(); ++k) {
            sum += t.data()[k];
            maxabs = std::max(maxabs, std::abs(double(t.data()[k])));
        }
        const double mean = sum / double(t.size());
        for (Eigen::Index k = 0; k < t.size(); ++k)
            sum_sq += (t.data()[k] - mean) * (t.data()[k] - mean);
        double worst = std::max({std::abs(mean - ref_stage.mean),
                                 std::abs(std::sqrt(sum_sq / double(t.size())) - ref_stage.std),
                                 std::abs(maxabs - ref_stage.maxabs)});
        for (const auto &[at, value] : ref_stage.samples)
            worst = std::max(worst, std::abs(t(at[0], at[1], at[2]) - value));
        EXPECT_LE(worst / ref_stage.std, 1e-5) << g.name << " stage " << name;
        std::printf("%s %s: worst |diff| / std = %.3g\n", g.name, name.c_str(), worst / ref_stage.std);
    }
    EXPECT_EQ(stages_checked, pass.stages.size()) << "a held stage is missing from stages.txt";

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
