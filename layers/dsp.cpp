/*
 * Implements the stereo short-time Fourier transform and its inverse over one preallocated work
 * area. stft copies each channel into the middle of padded_channel and mirrors the edges. It then
 * windows every 4096-sample frame at 1024-sample steps, transforms it and scales it by 1/64 into
 * spectrogram. istft undoes the 1/64, inverts each frame, windows it again and overlap-adds it
 * divided by the summed squared window, then keeps the middle length samples. Channels go one
 * after the other through the same scratch vectors, which each pass overwrites.
 */
#include "layers/dsp.hpp"

#include "conv/shape_check.hpp"

#include <unsupported/Eigen/FFT>
#include <algorithm>
#include <cmath>

namespace {

constexpr int fft_size = 4096;
constexpr int hop = 1024;

using korvelcore::stft_length;

// The waveform and the spectrogram are the caller's to fill and may have been given other
// extents; the transforms copy them whole into and out of the buffers' own vectors.
void require_transform_shapes(const char *function, const korvelcore::stft_buffers &b) {
    korvelcore::require_extents(function, "waveform", b.stereo_waveform, 2, stft_length(b));
    korvelcore::require_extents(function, "spectrogram", b.spectrogram,
                                {2, b.bin_count, b.frame_count});
}

// Symmetric mirror: the edge sample is repeated (x[0] sits at E - 1 and at E).
void pad_signal(korvelcore::stft_buffers &b) {
    const Eigen::Index E = b.edge_pad;
    const Eigen::Index L = stft_length(b);
    float *p = b.padded_channel.data();
    // With E = 2048, p[E, 2E) holds x[0 .. 2047]; reversed and written to p[0, E), x[0] lands at E
    // - 1. The right side takes the last E signal samples, p[L, L + E), so x[L - 1] lands at E +
    // L. Both sides need a length of at least 2048.
    std::copy(p + E, p + 2 * E, b.left_mirror.begin());
    std::copy(p + L, p + L + E, b.right_mirror.begin());
    std::reverse(b.left_mirror.begin(), b.left_mirror.end());
    std::reverse(b.right_mirror.begin(), b.right_mirror.end());
    std::copy(b.left_mirror.begin(), b.left_mirror.end(), p);
    std::copy(b.right_mirror.begin(), b.right_mirror.end(), p + E + L);
}

// A fresh object per call: kissfft plans are mutable state and must not be shared
// between workers.
Eigen::FFT<float> get_fft_cfg() {
    Eigen::FFT<float> fft;
    fft.SetFlag(Eigen::FFT<float>::HalfSpectrum); // 2049 bins out of 4096
    fft.SetFlag(Eigen::FFT<float>::Unscaled);     // the 1/n is folded into istft's 2^-12
    return fft;
}

void stft_inner(korvelcore::stft_buffers &b, Eigen::FFT<float> &fft) {
    const float *window = b.hann_window.data();
    for (int t = 0; t < b.frame_count; ++t) {
        // Frame t starts at 1024t in the padded channel. For length 347136 the last frame, t =
        // 339, ends at 347136 + 4096, the vector's end.
        const float *frame = b.padded_channel.data() + hop * t;
        for (int k = 0; k < fft_size; ++k)
            b.frame_buffer[k] = frame[k] * window[k];
        std::complex<float> *bins = b.frame_spectra[t].data();
        fft.fwd(bins, b.frame_buffer.data(), fft_size);
        for (int f = 0; f < b.bin_count; ++f)
            bins[f] = {bins[f].real() * 0.015625f, bins[f].imag() * 0.015625f};
    }
}

void istft_inner(korvelcore::stft_buffers &b, Eigen::FFT<float> &fft) {
    // Zeroed for each channel, since frames are added into it.
    std::fill(b.padded_channel_out.begin(), b.padded_channel_out.end(), 0.0f);
    const float *window = b.hann_window.data();
    for (int t = 0; t < b.frame_count; ++t) {
        std::complex<float> *bins = b.frame_spectra[t].data();
        for (int f = 0; f < b.bin_count; ++f)
            bins[f] = {bins[f].real() * 64.0f, bins[f].imag() * 64.0f};
        fft.inv(b.frame_buffer.data(), bins, fft_size);
        float *out = b.padded_channel_out.data() + hop * t;
        const float *energy = b.window_energy.data() + hop * t;
        for (int k = 0; k < fft_size; ++k)
            out[k] += ((window[k] * b.frame_buffer[k]) * 0.00024414063f) / (energy[k] + 1e-8f);
    }
}

} // namespace

namespace korvelcore {

stft_buffers::stft_buffers(int length)
    : frame_count(length / hop + 1), bin_count(fft_size / 2 + 1), edge_pad(fft_size / 2),
      stereo_waveform(2, length), hann_window(fft_size),
      window_energy(static_cast<size_t>(frame_count + 3) * hop, 0.0f), left_mirror(edge_pad, 0.0f),
      right_mirror(edge_pad, 0.0f), padded_channel(static_cast<size_t>(length) + fft_size, 0.0f),
      padded_channel_out(static_cast<size_t>(length) + fft_size, 0.0f), frame_buffer(fft_size, 0.0f),
      frame_spectra(frame_count, std::vector<std::complex<float>>(bin_count)),
      spectrogram(2, bin_count, frame_count) {
    // Periodic Hann window: one full period of the raised cosine without its closing zero.
    hann_window[0] = 0.0f;
    for (int i = 1; i < fft_size; ++i)
        hann_window[i] = (1.0f - std::cos((static_cast<float>(i) * 6.2831855f) * 0.00024414063f)) * 0.5f;
    // Each frame adds w^2 over its 4096 samples from 1024t. The last frame ends at 1024 *
    // (frame_count - 1) + 4096 = (frame_count + 3) * 1024, the size of window_energy.
    for (int t = 0; t < frame_count; ++t)
        for (int k = 0; k < fft_size; ++k)
            window_energy[hop * t + k] += hann_window[k] * hann_window[k];
}

stft_buffers::~stft_buffers() = default;

Eigen::Index stft_length(const stft_buffers &b) {
    // length + 4096 - 2 * 2048 gives back the constructor's length.
    return static_cast<Eigen::Index>(b.padded_channel.size()) - 2 * b.edge_pad;
}

void stft(stft_buffers &b) {
    require_transform_shapes("stft", b);
    Eigen::FFT<float> fft = get_fft_cfg();
    const Eigen::Index L = stft_length(b);
    for (int ch = 0; ch < 2; ++ch) {
        // The signal must be in place before pad_signal runs, since the mirrors are read from it.
        Eigen::Map<Eigen::RowVectorXf>(b.padded_channel.data() + b.edge_pad, L) = b.stereo_waveform.row(ch);
        pad_signal(b);
        stft_inner(b, fft);
        for (int t = 0; t < b.frame_count; ++t)
            for (int f = 0; f < b.bin_count; ++f)
                b.spectrogram(ch, f, t) = b.frame_spectra[t][f];
    }
}

void istft(stft_buffers &b) {
    require_transform_shapes("istft", b);
    Eigen::FFT<float> fft = get_fft_cfg();
    const Eigen::Index L = stft_length(b);
    for (int ch = 0; ch < 2; ++ch) {
        for (int t = 0; t < b.frame_count; ++t)
            for (int f = 0; f < b.bin_count; ++f)
                b.frame_spectra[t][f] = b.spectrogram(ch, f, t);
        istft_inner(b, fft);
        // Skipping edge_pad samples drops the mirrored padding from the output.
        b.stereo_waveform.row(ch) = Eigen::Map<const Eigen::RowVectorXf>(b.padded_channel_out.data() + b.edge_pad, L);
    }
}

} // namespace korvelcore
