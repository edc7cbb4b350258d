// The segment forward pass on generated models: silence, progress reports, the decoders'
// crops, the skip copies and the six-source path.

#include "inference/encdec.hpp"
#include "inference/model_inference.hpp"
#include "layers/dsp.hpp"
#include "model/model_load.hpp"
#include "tests/temp_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Eigen::Index;
using Tensor3 = Eigen::Tensor<float, 3>;

// A generated model of random weights, made once into the build directory.
std::string model_file(int sources) {
    // The source count goes into both the file name and the generator's arguments, so the four-
    // and six-source models are separate files made with the same seed 5. An empty path means the
    // model could not be made.
    return temp_files::made_model("forward_test_" + std::to_string(sources) + "s.bin",
                                  "--sources " + std::to_string(sources) + " --seed 5");
}

// Returns nullptr when the file cannot be made or does not load, and every test asserts on that
// before dereferencing. Each call loads a fresh model, so a test that zeroes weights changes only
// its own copy.
std::unique_ptr<korvelcore::korvel_model> load_model(int sources) {
    auto model = std::make_unique<korvelcore::korvel_model>();
    const std::string path = model_file(sources);
    if (path.empty() || !korvelcore::load_korvel_model(path, model.get()))
        return nullptr;
    return model;
}

struct report {
    float value;
    std::string message;
};

// Keeps the segment buffers and STFT buffers alive after the pass, so tests can read the targets,
// the skip copies, the padded mix and the last rebuilt spectrogram.
struct forward_run {
    std::unique_ptr<korvelcore::korvel_segment_buffers> buffers;
    std::unique_ptr<korvelcore::stft_buffers> stft;
    std::vector<report> reports;
};

forward_run run_segment(const korvelcore::korvel_model &model, const Eigen::MatrixXf &mix,
                        float progress, float share) {
    forward_run run;
    run.buffers = std::make_unique<korvelcore::korvel_segment_buffers>(model.is_four_source ? 4 : 6);
    // 347136 is 1536 + 343980 + 1620: the mirrored margins on either side of the segment, matching
    // the padded_mix indices that the six-source test reads.
    run.stft = std::make_unique<korvelcore::stft_buffers>(347136);
    run.buffers->mix = mix;
    // The callback runs only inside model_inference, which returns before run is handed back, so
    // the pointer into run.reports is never used after that.
    std::vector<report> *reports = &run.reports;
    korvelcore::model_inference(
        model, *run.buffers, *run.stft,
        [reports](float value, const std::string &message) { reports->push_back({value, message}); },
        progress, share);
    return run;
}

// Every report of one segment as (message, k): the value is progress + (k share) / 26 for
// k >= 0, the start value for k = -1 and progress + share for k = 26 given as -2.
std::vector<std::pair<std::string, int>> expected_reports(int sources) {
    // The five set-up reports use the start value. Encoder level i reports step 2i + 1 for time
    // and 2i + 2 for frequency, so the frequency embedding shares step 2 with frequency encoder 0,
    // and level 3 ends at step 8.
    std::vector<std::pair<std::string, int>> r = {
        {"3., apply_model mix shape: (2, 343980)", -1},
        {"buffers.z: 2, 2049, 336", -1},
        {"buffers.x: 4, 2048, 336", -1},
        {"Freq branch: normalized", -1},
        {"Time branch: normalized", -1},
        {"Time encoder 0", 1},
        {"Freq encoder 0", 2},
        {"Freq branch: applied frequency embedding", 2},
        {"Time encoder 1", 3},
        {"Freq encoder 1", 4},
        {"Time encoder 2", 5},
        {"Freq encoder 2", 6},
        {"Time encoder 3", 7},
        {"Freq encoder 3", 8},
    };
    if (sources == 4) {
        r.push_back({"Freq channels upsampled", 8});
        r.push_back({"Time channels upsampled", 8});
    }
    r.push_back({"Applying crosstransformer", 8});
    r.push_back({"Freq (crosstransformer): norm + pos_embed", 8});
    r.push_back({"Time (crosstransformer): norm + pos_embed", 8});
    // Layer l reports 9 + 2l for frequency and 10 + 2l for time, so the time half of layer 4
    // reaches 18, the same step as the finish report.
    for (int layer = 0; layer < 5; ++layer) {
        r.push_back({"Freq (crosstransformer): layer " + std::to_string(layer), 9 + 2 * layer});
        r.push_back({"Time (crosstransformer): layer " + std::to_string(layer), 10 + 2 * layer});
    }
    r.push_back({"Crosstransformer finished", 18});
    if (sources == 4) {
        r.push_back({"Freq channels downsampled", 18});
        r.push_back({"Time channels downsampled", 18});
    }
    // Decoder level l reports 19 + 2l and 20 + 2l. The time decoder of level 3 lands on 26 and so
    // gets the multiplied value, not the exact progress + share that the -2 entries use.
    for (int level = 0; level < 4; ++level) {
        r.push_back({"Freq: decoder " + std::to_string(level), 19 + 2 * level});
        r.push_back({"Time: decoder " + std::to_string(level), 20 + 2 * level});
    }
    r.push_back({"Mask + istft", -2});
    for (int s = 0; s < sources; ++s)
        r.push_back({"mix: 2, 343980", -2});
    return r;
}

// The size is asserted first so the loop never reads past got. Values are recomputed with the same
// grouping and the constant 0.03846154f because EXPECT_EQ compares floats exactly; progress 0.5,
// share 0.25 and k = 4 give 0.5 + (4 × 0.25) × 0.03846154f.
void expect_reports(const std::vector<report> &got, int sources, float progress, float share) {
    const auto want = expected_reports(sources);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const int k = want[i].second;
        const float value = k == -1   ? progress
                            : k == -2 ? progress + share
                                      : progress + (static_cast<float>(k) * share) * 0.03846154f;
        EXPECT_EQ(got[i].message, want[i].first) << "report " << i;
        EXPECT_EQ(got[i].value, value) << "report " << i << ": " << want[i].first;
    }
}

// The skip copy of encoder 0 is its output plus twice the embedding, in every frame.
void expect_skip_0_has_embedding(const korvelcore::korvel_model &model,
                                 const korvelcore::korvel_segment_buffers &b) {
    Tensor3 encoded;
    korvelcore::apply_freq_encoder(model, 0, b.x, encoded); // b.x: the normalised input
    ASSERT_EQ(encoded.dimensions(), b.saved_0.dimensions());
    const Eigen::MatrixXf &e = model.freq_emb_embedding_weight;
    Index mismatches = 0;
    // saved_0 is 48 channels by 512 frequency rows by 336 frames. The embedding matrix is read
    // with the row as frequency and the column as channel, and every sum must match to the bit.
    for (Index t = 0; t < 336; ++t)
        for (Index f = 0; f < 512; ++f)
            for (Index c = 0; c < 48; ++c)
                mismatches += b.saved_0(c, f, t) != encoded(c, f, t) + 2.0f * e(f, c);
    EXPECT_EQ(mismatches, 0);
}

// Both branches are normalised by a deviation of 0: the inputs stay 0 and the
// de-normalisation multiplies by 0 and adds a mean of 0.
TEST(ForwardPass, SilenceGivesSilenceWithEveryReport) {
    const auto four = load_model(4);
    ASSERT_NE(four, nullptr) << "could not make or load the four-source model";
    const forward_run run = run_segment(*four, Eigen::MatrixXf::Zero(2, 343980), 0.0f, 1.0f);
    const Tensor3 &out = run.buffers->targets_out;
    ASSERT_EQ(out.dimensions(), (Eigen::array<Index, 3>{4, 2, 343980}));
    Index nonzero = 0;
    for (Index i = 0; i < out.size(); ++i)
        nonzero += out.data()[i] != 0.0f;
    EXPECT_EQ(nonzero, 0);

    expect_reports(run.reports, 4, 0.0f, 1.0f);
    // Spot checks against the list: index 5 follows the five start-value reports, and index 29
    // comes after 14 encoder reports, 2 upsampling reports, 3 crosstransformer set-up reports and
    // 10 layer reports.
    EXPECT_EQ(run.reports[5].message, "Time encoder 0");
    EXPECT_EQ(run.reports[5].value, 0.03846154f);
    EXPECT_EQ(run.reports[29].message, "Crosstransformer finished");
    EXPECT_EQ(run.reports[29].value, 18.0f * 0.03846154f);
}

TEST(ForwardPass, SixSourcesGiveSixFiniteStemsWithoutSamplerReports) {
    const auto six = load_model(6);
    ASSERT_NE(six, nullptr) << "could not make or load the six-source model";
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    Eigen::MatrixXf mix(2, 343980);
    for (Index t = 0; t < mix.cols(); ++t)
        for (Index c = 0; c < 2; ++c)
            mix(c, t) = 0.5f * std::sin(0.01f * static_cast<float>(t) * (1.0f + c)) + noise(rng);
    // Both channels start with the samples 1, 2 and 3, so the left mirror checks at the end can
    // tell which samples reappear.
    for (Index c = 0; c < 2; ++c)
        for (Index t = 0; t < 3; ++t)
            mix(c, t) = static_cast<float>(t + 1); // 1, 2, 3
    const forward_run run = run_segment(*six, mix, 0.5f, 0.25f);
    const korvelcore::korvel_segment_buffers &b = *run.buffers;

    ASSERT_EQ(b.targets_out.dimensions(), (Eigen::array<Index, 3>{6, 2, 343980}));
    EXPECT_EQ(b.x_out.dimensions(), (Eigen::array<Index, 3>{24, 2048, 336}));
    EXPECT_EQ(b.xt_out.dimensions(), (Eigen::array<Index, 3>{1, 12, 343980}));
    Index not_finite = 0;
    for (Index i = 0; i < b.targets_out.size(); ++i)
        not_finite += !std::isfinite(b.targets_out.data()[i]);
    EXPECT_EQ(not_finite, 0);
    for (Index s = 0; s < 6; ++s) {
        float energy = 0.0f;
        for (Index t = 0; t < 343980; t += 97)
            energy += b.targets_out(s, 0, t) * b.targets_out(s, 0, t);
        EXPECT_GT(energy, 0.0f) << "source " << s;
    }

    expect_reports(run.reports, 6, 0.5f, 0.25f);
    expect_skip_0_has_embedding(*six, b);

    // The last source's rebuilt spectrogram, as the inverse transform read it.
    const auto &z = run.stft->spectrogram;
    // The model works on 2048 bins and 336 frames. The spectrogram given to the inverse transform
    // adds a zero top bin 2048 and two zero frames on each side (0, 1, 338, 339), while frame 2
    // already holds content.
    ASSERT_EQ(z.dimensions(), (Eigen::array<Index, 3>{2, 2049, 340}));
    for (Index c = 0; c < 2; ++c) {
        for (Index t = 0; t < 340; ++t)
            EXPECT_EQ(z(c, 2048, t), std::complex<float>(0.0f)) << "frame " << t;
        for (Index t : {0, 1, 338, 339})
            for (Index f = 0; f < 2049; ++f)
                ASSERT_EQ(z(c, f, t), std::complex<float>(0.0f)) << "frame " << t;
        EXPECT_NE(z(c, 100, 2), std::complex<float>(0.0f));
    }

    // Nothing carries over between segments: a second pass over the same buffers gives the
    // same bits.
    const Tensor3 first = b.targets_out;
    korvelcore::model_inference(*six, *run.buffers, *run.stft, [](float, const std::string &) {},
                                0.5f, 0.25f);
    Index differing = 0;
    for (Index i = 0; i < first.size(); ++i)
        differing += first.data()[i] != b.targets_out.data()[i];
    EXPECT_EQ(differing, 0);

    // The mirror repeats the edge sample on both sides.
    for (Index c = 0; c < 2; ++c) {
        for (Index k = 0; k < 3; ++k) {
            // Padded index 1536 + k holds sample k, and so does 1535 - k, so sample 0 appears at
            // both 1535 and 1536.
            EXPECT_EQ(b.padded_mix(c, 1536 + k), k + 1);
            EXPECT_EQ(b.padded_mix(c, 1535 - k), k + 1);
        }
        // On the right, 1536 + 343980 + j holds sample 343979 - j. The final index, j = 1619,
        // holds sample 342360, which is 343980 - 1620.
        EXPECT_EQ(b.padded_mix(c, 1536 + 343980), mix(c, 343979));
        EXPECT_EQ(b.padded_mix(c, 1536 + 343980 + 1619), mix(c, 343980 - 1620));
    }
}

// Makes level 3 of a branch's decoder pass its transposed convolution a constant 1 from input
// channel 0 only, with tap k weighted k + 1: output position o then holds the sum of k + 1 over
// the taps that reach it, and the crop shows as which sums remain.
float tap_sum(Index o, Index input_length) {
    // With stride 4 and 8 taps, tap k reaches o from input (o - k) / 4 when that division is exact
    // and the input exists. For o = 2 only tap 2 counts, giving 3. For o = 33 with 8 inputs, only
    // tap 5 counts, giving 6.
    float sum = 0.0f;
    for (Index k = 0; k < 8; ++k)
        if ((o - k) >= 0 && (o - k) % 4 == 0 && (o - k) / 4 < input_length)
            sum += static_cast<float>(k + 1);
    return sum;
}

void set_gate_open_bias(Eigen::Tensor<float, 1> &bias, Index channels) {
    // bias holds 2 × channels values, the value half first and the gate half second. With zeroed
    // weights the gated output is therefore 1 in every channel.
    for (Index c = 0; c < channels; ++c) {
        bias(c) = 1.0f;             // value half
        bias(channels + c) = 30.0f; // gate half: sigmoid(30) rounds to 1
    }
}

TEST(ForwardPass, FrequencyDecoderKeepsRowsTwoToFourFPlusOne) {
    const auto four = load_model(4);
    ASSERT_NE(four, nullptr) << "could not make or load the four-source model";
    korvelcore::korvel_model &m = *four;
    // Zeroed rewrite weights leave only the bias, which set_gate_open_bias turns into a constant 1
    // after gating. Zeroing both layer scales at [0][1][0] makes that residual block return its
    // input.
    m.decoder_rewrite_weight[3].setZero();
    set_gate_open_bias(m.decoder_rewrite_bias[3], 48);
    m.dconv_scale[0][1][0][0].setZero();
    m.dconv_scale[0][1][0][1].setZero();
    m.decoder_conv_tr_weight[3].setZero();
    m.decoder_conv_tr_bias[3].setZero();
    for (Index co = 0; co < 16; ++co)
        for (Index k = 0; k < 8; ++k)
            m.decoder_conv_tr_weight[3](0, co, k, 0) = static_cast<float>(k + 1);

    const Index rows = 8, frames = 3;
    Tensor3 x(48, rows, frames), skip(48, rows, frames), out;
    x.setZero();
    skip.setZero();
    korvelcore::apply_freq_decoder(m, 3, x, out, skip);
    // 8 rows through stride 4 and 8 taps give a full output of 7 × 4 + 8 = 36 positions. The
    // decoder keeps 32 of them, positions 2 to 33, which is 2 to 4F + 1.
    ASSERT_EQ(out.dimensions(), (Eigen::array<Index, 3>{16, 4 * rows, frames}));
    for (Index t = 0; t < frames; ++t)
        for (Index r = 0; r < 4 * rows; ++r)
            for (Index co = 0; co < 16; ++co)
                ASSERT_EQ(out(co, r, t), tap_sum(r + 2, rows)) << "row " << r;
    EXPECT_EQ(out(0, 0, 0), 3.0f);            // position 2: tap 2 only
    EXPECT_EQ(out(0, 4 * rows - 1, 0), 6.0f); // position 4F + 1: tap 5 only
}

TEST(ForwardPass, TimeDecoderKeepsSamplesTwoTo343981) {
    const auto four = load_model(4);
    ASSERT_NE(four, nullptr) << "could not make or load the four-source model";
    korvelcore::korvel_model &m = *four;
    m.tdecoder_rewrite_weight[3].setZero();
    set_gate_open_bias(m.tdecoder_rewrite_bias[3], 48);
    m.dconv_scale[1][1][0][0].setZero();
    m.dconv_scale[1][1][0][1].setZero();
    m.tdecoder_conv_tr_weight[3].setZero();
    m.tdecoder_conv_tr_bias[3].setZero();
    for (Index co = 0; co < 8; ++co)
        for (Index k = 0; k < 8; ++k)
            m.tdecoder_conv_tr_weight[3](0, co, k) = static_cast<float>(k + 1);

    // 85995 × 4 is exactly 343980. The full output has (85995 - 1) × 4 + 8 = 343984 samples, and
    // the crop keeps positions 2 to 343981.
    const Index length = 85995;
    Tensor3 x(1, 48, length), skip(1, 48, length), out;
    x.setZero();
    skip.setZero();
    korvelcore::apply_time_decoder(m, 3, x, out, skip);
    ASSERT_EQ(out.dimensions(), (Eigen::array<Index, 3>{1, 8, 343980}));
    for (Index l = 0; l < 343980; ++l)
        for (Index co = 0; co < 8; ++co)
            ASSERT_EQ(out(0, co, l), tap_sum(l + 2, length)) << "sample " << l;
    EXPECT_EQ(out(0, 0, 0), 3.0f);
    // Sample 343979 is position 343981 = 4 × 85995 + 1. There, tap 1 would need input 85995, one
    // past the end, so only tap 5 remains.
    EXPECT_EQ(out(0, 0, 343979), 6.0f);
}

TEST(CalculateVariance, DividesByCountMinusOne) {
    Tensor3 x(1, 1, 2);
    x.setValues({{{0.0f, 2.0f}}});
    EXPECT_EQ(korvelcore::calculate_variance(x, 1.0f), 2.0f);

    // Millions of values still give the variance to single-precision accuracy.
    Tensor3 big(4, 2048, 336);
    // The 4 × 2048 × 336 = 2752512 values have mean 0.5 and deviation 2. The reference sums in
    // double and subtracts the mean rounded to float, which is the mean the library call receives.
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.5f, 2.0f);
    double mean = 0.0;
    for (Index i = 0; i < big.size(); ++i)
        mean += big.data()[i] = normal(rng);
    mean /= static_cast<double>(big.size());
    double sum_sq = 0.0;
    for (Index i = 0; i < big.size(); ++i)
        sum_sq += (big.data()[i] - static_cast<float>(mean)) * (big.data()[i] - static_cast<float>(mean));
    const double exact = sum_sq / static_cast<double>(big.size() - 1);
    EXPECT_NEAR(korvelcore::calculate_variance(big, static_cast<float>(mean)), exact, exact * 1e-6);
}

} // namespace
