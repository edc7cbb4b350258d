#ifndef KORVEL_LAYERS_DSP_HPP
#define KORVEL_LAYERS_DSP_HPP

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>
#include <complex>
#include <vector>

namespace korvelcore {

// One worker's STFT work area: 4096-sample periodic Hann frames every 1024 samples,
// 2049 bins, 2048 samples of symmetric mirror padding on each side. Allocated once per
// chunk; stft and istft only overwrite it.
struct stft_buffers {
    explicit stft_buffers(int length);
    ~stft_buffers();

    int frame_count; // length / 1024 + 1
    int bin_count;   // 2049
    int edge_pad;    // 2048

    Eigen::MatrixXf stereo_waveform;              // (2, length): stft input, istft output
    std::vector<float> hann_window;               // (4096)
    std::vector<float> window_energy;             // ((frame_count + 3) * 1024): sum of w^2 per padded sample
    std::vector<float> left_mirror;               // (2048) scratch
    std::vector<float> right_mirror;              // (2048) scratch
    std::vector<float> padded_channel;            // (length + 4096): signal at [2048, 2048 + length)
    std::vector<float> padded_channel_out;        // (length + 4096): overlap-add accumulator
    std::vector<float> frame_buffer;              // (4096)
    std::vector<std::vector<std::complex<float>>> frame_spectra; // frame_count x (2049)
    Eigen::Tensor<std::complex<float>, 3> spectrogram;           // (2, 2049, frame_count)
};

// Samples per channel the buffers were built for (the constructor's length).
Eigen::Index stft_length(const stft_buffers &buffers);

// stereo_waveform -> spectrogram, scaled by 1/64. Both must keep the extents the buffers were
// built with, (2, length) and (2, 2049, frame_count); others are refused (exit status 1).
void stft(stft_buffers &buffers);

// spectrogram -> stereo_waveform; inverts stft up to rounding. The same extents as stft.
void istft(stft_buffers &buffers);

} // namespace korvelcore

#endif
