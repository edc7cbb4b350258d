// One segment of each network (four sources, six sources, third generation) against reference
// outputs computed independently in double precision, on the first 343980 frames of mix.flac.

#include "audio/audio_io.hpp"
#include "inference/model_inference.hpp"
#include "inference/model_inference_v3.hpp"
#include "layers/dsp.hpp"
#include "model/model_load.hpp"
#include "model/model_load_v3.hpp"
#include "tests/reference_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using reference_data::npy_array;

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
using forward_pass = pass_result (*)(const std::string &path, const korvelaudio::audio_data &mix);

// The segment: the mix's first frames, de-interleaved.
template <class Buffers> void fill_mix(Buffers &buffers, const korvelaudio::audio_data &mix) {
    for (long c = 0; c < 2; ++c)
        for (long t = 0; t < segment_samples; ++t)
            buffers.mix(c, t) = mix.samples[size_t(2 * t + c)];
}

// The encoder outputs survive in the skip copies, the last decoders' outputs in x_out, xt_out.
template <class Buffers> pass_result held_stages(const Buffers &b) {
    return {b.targets_out,
            {{"enc_x_0", b.saved_0}, {"enc_x_1", b.saved_1}, {"enc_x_2", b.saved_2},
             {"enc_x_3", b.saved_3}, {"enc_xt_0", b.savedt_0}, {"enc_xt_1", b.savedt_1},
             {"enc_xt_2", b.savedt_2}, {"enc_xt_3", b.savedt_3}, {"dec_x_out", b.x_out},
             {"dec_xt_out", b.xt_out}}};
}

template <int nb_sources>
pass_result korvel_forward(const std::string &path, const korvelaudio::audio_data &mix) {
    korvelcore::korvel_model model;
    if (!korvelcore::load_korvel_model(path, &model) || model.is_four_source != (nb_sources == 4))
        return {};
    auto buffers = std::make_unique<korvelcore::korvel_segment_buffers>(nb_sources);
    auto stft = std::make_unique<korvelcore::stft_buffers>(buffers->padded_segment_samples);
    fill_mix(*buffers, mix);
    korvelcore::model_inference(model, *buffers, *stft, ignore_progress, 0.0f, 1.0f);
    return held_stages(*buffers);
}

pass_result korvel_v3_forward(const std::string &path, const korvelaudio::audio_data &mix) {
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

struct reference_case {
    const char *name;
    const char *model_file;      // made by make_model into the build directory
    const char *make_model_args;
    const char *segment_dir;     // this network's targets and stages
    long nb_sources;
    forward_pass run;
};

// Names the network in failure messages instead of dumping the struct's bytes.
void PrintTo(const reference_case &r, std::ostream *os) { *os << r.name; }

const reference_case reference_cases[] = {
    {"FourSource", "p4.bin", "--sources 4 --seed 1234", "segment4", 4, korvel_forward<4>},
    {"SixSource", "p6.bin", "--sources 6 --seed 1234", "segment6", 6, korvel_forward<6>},
    {"ThirdGeneration", "p3.bin", "--v3 --seed 1234", "segment3", 4, korvel_v3_forward},
};

// Each stage's mean, spread, largest magnitude and sampled values, compared relative to the
// stage's spread, in network order: the first one off shows where a mismatch starts.
void check_stages(const pass_result &pass, const reference_case &r) {
    size_t stages_checked = 0;
    for (const auto &[name, ref_stage] :
         read_stages(reference_data::path(std::string(r.segment_dir) + "/stages.txt"))) {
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
        // A value many times the spread (the largest magnitude often is 20 to 80 of them) is
        // compared to its own size: float32 rounding alone moves it by a few 1e-7 of itself.
        const auto off = [&](double ours, double reference) {
            return std::abs(ours - reference) / std::max(ref_stage.std, std::abs(reference));
        };
        double worst = std::max({off(mean, ref_stage.mean),
                                 off(std::sqrt(sum_sq / double(t.size())), ref_stage.std),
                                 off(maxabs, ref_stage.maxabs)});
        for (const auto &[at, value] : ref_stage.samples)
            worst = std::max(worst, off(t(at[0], at[1], at[2]), value));
        EXPECT_LE(worst, 1e-5) << r.name << " stage " << name;
        std::printf("%s %s: worst |diff| / max(std, |value|) = %.3g\n", r.name, name.c_str(),
                    worst);
    }
    EXPECT_EQ(stages_checked, pass.stages.size()) << "a held stage is missing from stages.txt";
}

struct ReferenceSegment : testing::TestWithParam<reference_case> {};

TEST_P(ReferenceSegment, MatchesTheReferenceOutputs) {
    const reference_case &r = GetParam();
    const std::string model_path = reference_data::model_file(r.model_file, r.make_model_args);
    ASSERT_FALSE(model_path.empty());

    const korvelaudio::audio_data mix = korvelaudio::decode_audio(reference_data::path("mix.flac"));
    ASSERT_EQ(mix.channel_count, 2);
    ASSERT_GE(mix.samples.size(), size_t(2 * segment_samples));
    const npy_array ref = reference_data::read_npy(
        reference_data::path(std::string(r.segment_dir) + "/targets_stride61.npy"));
    ASSERT_EQ(ref.shape, (std::vector<long>{r.nb_sources, 2,
                                            (segment_samples - 1) / reference_data::stride + 1}));

    const pass_result pass = r.run(model_path, mix);
    const Eigen::Tensor<float, 3> &ours = pass.targets;
    ASSERT_EQ(ours.dimension(0), r.nb_sources) << "could not load or run " << model_path;
    ASSERT_EQ(ours.dimension(1), 2);
    ASSERT_EQ(ours.dimension(2), segment_samples);

    check_stages(pass, r);
    const std::vector<double> mismatch = reference_data::strided_mismatch(
        ref, [&](long s, long c, long t) { return double(ours(s, c, t)); }, r.name);
    for (size_t s = 0; s < mismatch.size(); ++s)
        EXPECT_LE(mismatch[s], 5e-5) << r.name << " source " << s;
}

INSTANTIATE_TEST_SUITE_P(Networks, ReferenceSegment, testing::ValuesIn(reference_cases),
                         [](const testing::TestParamInfo<reference_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
