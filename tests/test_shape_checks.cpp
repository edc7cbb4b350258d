// The library's entry points called with shapes that do not fit what they write into: each is
// refused before it touches any buffer, with one line naming the function, the given and the
// expected size, and exit status 1.

#include <gtest/gtest.h>

#include "app/model_apply.hpp"
#include "app/model_apply_v3.hpp"
#include "app/threaded_inference.hpp"
#include "app/threaded_inference_v3.hpp"
#include "inference/korvel_v3_segment_buffers.hpp"
#include "inference/model_inference.hpp"
#include "inference/model_inference_v3.hpp"
#include "layers/deep_branch_state.hpp"
#include "layers/dsp.hpp"
#include "layers/layers.hpp"
#include "layers/layers_v3.hpp"
#include "layers/lstm.hpp"
#include "model/korvel_model.hpp"
#include "model/korvel_v3_model.hpp"

#include <functional>
#include <memory>
#include <string>

using Eigen::MatrixXf;
using Eigen::Tensor;

namespace {

struct wrong_size_case {
    const char *name;
    std::function<void()> call; // builds its arguments, so only the dying child allocates them
    const char *message;
};
void PrintTo(const wrong_size_case &c, std::ostream *os) { *os << c.name; }

// The whole standard error output: exactly `line` and its line end.
std::string whole_line(const std::string &line) {
    std::string re = "^";
    for (const char ch : line) {
        if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos)
            re += '\\';
        re += ch;
    }
    return re + "\n$";
}

Tensor<float, 3> zeros(Eigen::Index d0, Eigen::Index d1, Eigen::Index d2) {
    Tensor<float, 3> t(d0, d1, d2);
    t.setZero();
    return t;
}

const korvelcore::progress_callback quiet = [](float, const std::string &) {};

void local_attention_of(Tensor<float, 3> x, const Tensor<float, 2> &decay_kernel) {
    const Eigen::Index C = x.dimension(1);
    const Tensor<float, 3> w = zeros(C, C, 1), decay_w = zeros(16, C, 1);
    Tensor<float, 1> b(C), decay_b(16);
    b.setZero();
    decay_b.setZero();
    korvelcore_v3::local_attention(x, w, b, w, b, w, b, decay_w, decay_b, decay_kernel, w, b,
                                   static_cast<int>(C));
}

const wrong_size_case wrong_sizes[] = {
    {"LstmInputLongerThanTheState",
     [] {
         auto model = std::make_unique<korvelcore_v3::korvel_v3_model>();
         korvelcore_v3::deep_branch_state state;
         korvelcore_v3::lstm_forward(*model, 0, 0, MatrixXf::Zero(400, 192), state, 192);
     },
     "lstm_forward: input is (400, 192), expected (336, 192)"},
    {"LstmResetOfAPairThatDoesNotExist",
     [] {
         korvelcore_v3::deep_branch_state state;
         korvelcore_v3::lstm_reset_zero(2, 0, state);
     },
     "lstm_reset_zero: encoder index is 2, expected 0 or 1"},
    {"LocalAttentionLongerThanTheDecayKernel",
     [] {
         const korvelcore_v3::deep_branch_state state;
         local_attention_of(zeros(1, 192, 400), state.decay_kernel);
     },
     "local_attention: decay kernel is (4, 336), expected (4, at least 400)"},
    {"DconvV3CropBeyondTheInput",
     [] {
         auto model = std::make_unique<korvelcore_v3::korvel_v3_model>();
         Tensor<float, 3> x = zeros(1, 48, 100);
         korvelcore_v3::apply_dconv_v3(*model, x, 1, 0, 120);
     },
     "apply_dconv_v3: crop length is 120, expected 1 to 100"},
    {"DeepDconvLongerThanTheLstmState",
     [] {
         auto model = std::make_unique<korvelcore_v3::korvel_v3_model>();
         korvelcore_v3::deep_branch_state state;
         Tensor<float, 3> x = zeros(1, 768, 400);
         korvelcore_v3::apply_dconv_v3_encoder_4_5(*model, x, 0, 400, state);
     },
     "apply_dconv_v3_encoder_4_5: input is (1, 768, 400), expected (1, 768, 336)"},
    {"DconvCropBeyondTheInput",
     [] {
         korvelcore::korvel_model model;
         Tensor<float, 3> x = zeros(1, 48, 100);
         korvelcore::apply_dconv(model, x, 1, 0, 0, 120);
     },
     "apply_dconv: crop length is 120, expected 1 to 100"},
    {"StftOfAWaveformOfAnotherLength",
     [] {
         korvelcore::stft_buffers stft(5000);
         stft.stereo_waveform = MatrixXf::Zero(2, 4000);
         korvelcore::stft(stft);
     },
     "stft: waveform is (2, 4000), expected (2, 5000)"},
    {"IstftOfASpectrogramOfOtherFrames",
     [] {
         korvelcore::stft_buffers stft(5000);
         stft.spectrogram.resize(2, 2049, 3);
         korvelcore::istft(stft);
     },
     "istft: spectrogram is (2, 2049, 3), expected (2, 2049, 5)"},
    {"SegmentPassWithStftBuffersOfAnotherLength",
     [] {
         korvelcore::korvel_model model;
         model.is_four_source = true;
         auto buffers = std::make_unique<korvelcore::korvel_segment_buffers>(4);
         korvelcore::stft_buffers stft(400000);
         korvelcore::model_inference(model, *buffers, stft, quiet, 0.0f, 1.0f);
     },
     "model_inference: STFT buffers' length is 400000, expected 347136"},
    {"SegmentPassOfAModelNeverLoaded",
     [] {
         korvelcore::korvel_model model;
         model.is_four_source = true;
         auto buffers = std::make_unique<korvelcore::korvel_segment_buffers>(4);
         korvelcore::stft_buffers stft(buffers->padded_mix.cols());
         korvelcore::model_inference(model, *buffers, stft, quiet, 0.0f, 1.0f);
     },
     "model_inference: cross-transformer is missing, expected the four-source one (width 512), "
     "as loading makes it"},
    {"V3SegmentPassWithAMixOfAnotherLength",
     [] {
         auto model = std::make_unique<korvelcore_v3::korvel_v3_model>();
         auto buffers = std::make_unique<korvelcore_v3::korvel_v3_segment_buffers>();
         buffers->mix.resize(2, 400000);
         korvelcore::stft_buffers stft(buffers->padded_segment_samples);
         korvelcore_v3::model_v3_inference(*model, *buffers, stft, quiet, 0.0f, 1.0f);
     },
     "model_v3_inference: mix is (2, 400000), expected (2, 343980)"},
    {"ChunkOfOneChannel",
     [] {
         korvelcore::korvel_model model;
         korvelcore::korvel_inference(model, MatrixXf::Zero(1, 1000), quiet);
     },
     "korvel_inference: audio is (1, 1000), expected (2, 1000)"},
    {"V3ChunkOfThreeChannels",
     [] {
         auto model = std::make_unique<korvelcore_v3::korvel_v3_model>();
         korvelcore_v3::korvel_v3_inference(*model, MatrixXf::Zero(3, 1000), quiet);
     },
     "korvel_v3_inference: audio is (3, 1000), expected (2, 1000)"},
    {"TrackOnNoThread",
     [] {
         korvelcore::korvel_model model;
         korvelcorethreaded::threaded_inference(model, MatrixXf::Zero(2, 1000), 0, "");
     },
     "threaded_inference: thread count is 0, expected at least 1"},
    {"V3TrackOfOneChannel",
     [] {
         auto model = std::make_unique<korvelcore_v3::korvel_v3_model>();
         korvelcorethreaded_v3::threaded_inference(*model, MatrixXf::Zero(1, 1000), 2, "");
     },
     "threaded_inference: audio is (1, 1000), expected (2, 1000)"},
};

} // namespace

class WrongSizeDeathTest : public testing::TestWithParam<wrong_size_case> {};

TEST_P(WrongSizeDeathTest, IsRefusedWithItsMessage) {
    const wrong_size_case &c = GetParam();
    EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), whole_line(c.message));
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, WrongSizeDeathTest, testing::ValuesIn(wrong_sizes),
                         [](const testing::TestParamInfo<wrong_size_case> &info) {
                             return std::string(info.param.name);
                         });
