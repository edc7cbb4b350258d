/*
 * Checks the STFT code in layers/dsp.hpp: buffer sizes and the Hann window for a given length, the
 * mirror padding, the forward transform against a direct DFT of each padded, windowed frame, and
 * istft as its inverse. stft reads stereo_waveform and writes spectrogram, and istft reads
 * spectrogram and writes stereo_waveform. The same stft_buffers can be reused for several signals
 * in turn.
 */
#include "layers/dsp.hpp"

#include <gtest/gtest.h>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

using korvelcore::stft_buffers;

namespace {

void fill_random(stft_buffers &b, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Columns outer, channels inner, so a seed fixes the whole stereo signal.
    for (Eigen::Index c = 0; c < b.stereo_waveform.cols(); ++c)
        for (int ch = 0; ch < 2; ++ch)
            b.stereo_waveform(ch, c) = u(rng);
}

// The symmetric mirror padding written out: x[-1 - k] = x[k], x[L + k] = x[L - 1 - k].
double padded_sample(const Eigen::MatrixXf &x, int ch, long i) {
    const long L = x.cols();
    // 2048 is the edge padding, so s is the position in the unpadded signal. Example: i = 0 gives
    // s = -2048, mirrored to 2047. Needs L of at least 2048.
    long s = i - 2048;
    if (s < 0)
        s = -1 - s;
    else if (s >= L)
        s = 2 * L - 1 - s;
    return x(ch, s);
}

} // namespace

struct geometry_case {
    int length, frames;
};
// gtest prints the parameter through this overload when a case fails.
void PrintTo(const geometry_case &c, std::ostream *os) { *os << c.length << " samples"; }

class StftGeometry : public ::testing::TestWithParam<geometry_case> {};

TEST_P(StftGeometry, BufferSizesAndWindow) {
    const auto [length, frames] = GetParam();
    stft_buffers b(length);
    // Frames of 4096 samples start every 1024 samples of the padded signal, so the count is L /
    // 1024 rounded down plus one: 347136 gives 340 and 5000 gives 5.
    EXPECT_EQ(b.frame_count, frames);
    // 4096 / 2 + 1 bins of a real transform of 4096 samples.
    EXPECT_EQ(b.bin_count, 2049);
    EXPECT_EQ(b.edge_pad, 2048);
    EXPECT_EQ(b.window_energy.size(), size_t(frames + 3) * 1024);
    EXPECT_EQ(b.padded_channel.size(), size_t(length) + 4096);
    EXPECT_EQ(b.padded_channel_out.size(), size_t(length) + 4096);
    EXPECT_EQ(b.stereo_waveform.rows(), 2);
    EXPECT_EQ(b.stereo_waveform.cols(), length);
    EXPECT_EQ(b.spectrogram.dimension(0), 2);
    EXPECT_EQ(b.spectrogram.dimension(1), 2049);
    EXPECT_EQ(b.spectrogram.dimension(2), frames);
    ASSERT_EQ(b.frame_spectra.size(), size_t(frames));
    EXPECT_EQ(b.frame_spectra[0].size(), 2049u);

    // Periodic Hann window: 0 at the start, 1 at the centre and 0.5 at each quarter.
    EXPECT_EQ(b.hann_window[0], 0.0f);
    EXPECT_EQ(b.hann_window[2048], 1.0f);
    EXPECT_NEAR(b.hann_window[1024], 0.5f, 1e-6f);
    EXPECT_NEAR(b.hann_window[3072], 0.5f, 1e-6f);
    EXPECT_EQ(b.window_energy[0], 0.0f);
    // From sample 3072 on, every position lies under four frames, and four squared Hann windows
    // offset by a quarter of their length sum to 1.5.
    for (int i = 3072; i < 1024 * frames; ++i)
        ASSERT_NEAR(b.window_energy[i], 1.5f, 1e-5f) << i;
}

INSTANTIATE_TEST_SUITE_P(Lengths, StftGeometry,
                         ::testing::Values(geometry_case{347136, 340}, geometry_case{5000, 5}),
                         [](const auto &info) { return std::to_string(info.param.length); });

TEST(Stft, ConstantSignalGivesWindowSpectrum) {
    stft_buffers b(5000);
    b.stereo_waveform.setOnes();
    korvelcore::stft(b);
    for (int ch = 0; ch < 2; ++ch)
        for (int t = 0; t < b.frame_count; ++t) {
            // The transform is scaled by 1/64. Bin 0 of a constant 1 is the window sum 2048 / 64 =
            // 32, bin 1 is -1024 / 64 = -16, and every higher bin of a Hann window is zero.
            EXPECT_NEAR(b.spectrogram(ch, 0, t).real(), 32.0f, 1e-4f);
            EXPECT_NEAR(b.spectrogram(ch, 1, t).real(), -16.0f, 1e-4f);
            for (int f = 2; f < 2049; ++f)
                ASSERT_LT(std::abs(b.spectrogram(ch, f, t)), 1e-4f) << f;
        }
}

TEST(Stft, MirrorPaddingRepeatsTheEdgeSample) {
    const int L = 5000;
    stft_buffers b(L);
    for (int i = 0; i < L; ++i)
        b.stereo_waveform(0, i) = b.stereo_waveform(1, i) = float(i + 1);
    korvelcore::stft(b);
    // padded_channel is scratch that still holds a padded channel after stft; both channels are
    // equal here. Signal samples start at index 2048, so with x = i + 1, indices 2045 to 2050 read
    // 3, 2, 1 | 1, 2, 3.
    const std::vector<float> left(b.padded_channel.begin() + 2045, b.padded_channel.begin() + 2051);
    EXPECT_EQ(left, (std::vector<float>{3, 2, 1, 1, 2, 3}));
    const std::vector<float> right(b.padded_channel.begin() + 2048 + L - 2, b.padded_channel.begin() + 2048 + L + 2);
    EXPECT_EQ(right, (std::vector<float>{float(L - 1), float(L), float(L), float(L - 1)}));
    // Index 0 mirrors sample 2047, whose value is 2048; index L + 4095 mirrors sample L - 2048,
    // whose value is L - 2047.
    EXPECT_EQ(b.padded_channel[0], 2048.0f);
    EXPECT_EQ(b.padded_channel[L + 4095], float(L - 2047));
}

// Sign convention, scale and framing against a direct DFT of the padded, windowed frame.
TEST(Stft, MatchesDirectTransform) {
    stft_buffers b(5000);
    fill_random(b, 1);
    korvelcore::stft(b);
    for (int ch = 0; ch < 2; ++ch)
        for (int t : {0, 2, 4})
            for (int f : {0, 1, 7, 1000, 2047, 2048}) {
                std::complex<double> sum = 0;
                for (int k = 0; k < 4096; ++k) {
                    const double v = padded_sample(b.stereo_waveform, ch, 1024L * t + k) * b.hann_window[k];
                    sum += v * std::polar(1.0, -2.0 * M_PI * f * k / 4096.0);
                }
                // 1/64 is 1 / sqrt(4096), the same scale as above.
                sum /= 64.0;
                EXPECT_NEAR(b.spectrogram(ch, f, t).real(), sum.real(), 2e-4) << ch << " " << t << " " << f;
                EXPECT_NEAR(b.spectrogram(ch, f, t).imag(), sum.imag(), 2e-4) << ch << " " << t << " " << f;
            }
}

class StftRoundTrip : public ::testing::TestWithParam<int> {};

// Two different signals through the same buffers: stale scratch must not leak into the second.
TEST_P(StftRoundTrip, ReproducesTheWaveformIncludingItsEdges) {
    const int L = GetParam();
    stft_buffers b(L);
    for (unsigned seed : {7u, 8u}) {
        fill_random(b, seed);
        const Eigen::MatrixXf x = b.stereo_waveform;
        korvelcore::stft(b);
        const Eigen::Tensor<std::complex<float>, 3> spectrum = b.spectrogram;
        // Overwriting the waveform makes sure istft writes every sample instead of leaving the old
        // input in place.
        b.stereo_waveform.setConstant(1e9f);
        korvelcore::istft(b);

        const Eigen::MatrixXf err = (b.stereo_waveform - x).cwiseAbs();
        // The first and last 2048 samples, whose frames reach into the mirrored padding, are
        // checked on their own.
        EXPECT_LT(err.leftCols(2048).maxCoeff(), 1e-5f);
        EXPECT_LT(err.rightCols(2048).maxCoeff(), 1e-5f);
        EXPECT_LT(err.maxCoeff(), 1e-5f);

        const Eigen::Tensor<float, 0> changed = (b.spectrogram - spectrum).abs().maximum();
        EXPECT_EQ(changed(), 0.0f) << "istft must leave the spectrogram as it found it";
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, StftRoundTrip, ::testing::Values(347136, 5000));

TEST(Istft, ZeroSpectrumAndIgnoredImaginaryParts) {
    stft_buffers b(5000);
    b.spectrogram.setZero();
    b.stereo_waveform.setConstant(1.0f);
    korvelcore::istft(b);
    // A zero spectrum must overwrite the 1.0 fill with exact zeros.
    EXPECT_EQ(b.stereo_waveform.cwiseAbs().maxCoeff(), 0.0f);

    fill_random(b, 3);
    korvelcore::stft(b);
    korvelcore::istft(b);
    const Eigen::MatrixXf reference = b.stereo_waveform;
    for (int ch = 0; ch < 2; ++ch)
        for (int t = 0; t < b.frame_count; ++t) {
            // Bins 0 and 2048 of a real signal's transform are real. Their imaginary parts are set
            // to non-zero values here, and the output must stay bit for bit the same, so istft
            // ignores them.
            b.spectrogram(ch, 0, t).imag(5.0f + t);
            b.spectrogram(ch, 2048, t).imag(-3.0f);
        }
    korvelcore::istft(b);
    EXPECT_EQ((b.stereo_waveform - reference).cwiseAbs().maxCoeff(), 0.0f);
}
