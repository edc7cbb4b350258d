#ifndef KORVEL_INFERENCE_MODEL_INFERENCE_HPP
#define KORVEL_INFERENCE_MODEL_INFERENCE_HPP

#include "model/korvel_model.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>
#include <complex>
#include <functional>
#include <string>

namespace korvelcore {

struct stft_buffers; // layers/dsp.hpp

// Reports a completion fraction of the worker's chunk (0 to 1) with a message.
using progress_callback = std::function<void(float, const std::string &)>;

// One worker's work area for one 343980-sample segment, allocated once per chunk at its final
// shapes. S = 4 or 6 sources. Every member except mix and targets_out is scratch of the forward
// pass: written before it is read, undefined between calls.
struct korvel_segment_buffers {
    int segment_samples = 343980;
    int nb_frames = 336;
    int pad = 1536;     // mirror padding before the segment
    int pad_end = 1620; // mirror padding after the segment
    int padded_segment_samples = 347136; // 336 * 1024 + 2 * 1536
    int nb_stft_frames = 336;
    int nb_stft_bins = 2049;

    Eigen::MatrixXf mix;                       // (2, 343980) input segment
    Eigen::Tensor<float, 3> targets_out;       // (S, 2, 343980) output: source, channel, sample
    Eigen::MatrixXf padded_mix;                // (2, 347136)
    Eigen::Tensor<std::complex<float>, 3> z;   // (2, 2049, 336) trimmed spectrogram
    Eigen::Tensor<float, 3> x;                 // (4, 2048, 336) frequency-branch input
    Eigen::Tensor<float, 3> x_out;             // (4 S, 2048, 336)
    Eigen::Tensor<float, 3> x_0;               // (48, 512, 336)
    Eigen::Tensor<float, 3> x_1;               // (96, 128, 336)
    Eigen::Tensor<float, 3> x_2;               // (192, 32, 336)
    Eigen::Tensor<float, 3> x_3;               // (384, 8, 336)
    Eigen::Tensor<float, 3> x_3_channel_upsampled;  // (512, 8, 336)
    Eigen::Tensor<float, 3> xt;                // (1, 2, 343980) time-branch input
    Eigen::Tensor<float, 3> xt_out;            // (1, 2 S, 343980)
    Eigen::Tensor<float, 3> xt_0;              // (1, 48, 85995)
    Eigen::Tensor<float, 3> xt_1;              // (1, 96, 21499)
    Eigen::Tensor<float, 3> xt_2;              // (1, 192, 5375)
    Eigen::Tensor<float, 3> xt_3;              // (1, 384, 1344)
    Eigen::Tensor<float, 3> xt_3_channel_upsampled; // (1, 512, 1344)
    Eigen::Tensor<float, 3> saved_0, saved_1, saved_2, saved_3;     // skip copies of x_0..x_3
    Eigen::Tensor<float, 3> savedt_0, savedt_1, savedt_2, savedt_3; // skip copies of xt_0..xt_3

    // Allocates every member at its shape for `nb_sources` sources (4 or 6), values unset.
    explicit korvel_segment_buffers(int nb_sources);
};

// Runs the whole network over buffers.mix and leaves every source's waveform in
// buffers.targets_out. `progress` is where this segment starts in the chunk's completion,
// `share` what it is worth; stft must be built for 347136 samples. Buffers not at the shapes
// the constructor gives them for the model's source count, or STFT buffers of another length,
// are refused (exit status 1).
void model_inference(const korvel_model &model, korvel_segment_buffers &buffers,
                     stft_buffers &stft, progress_callback callback, float progress,
                     float share);

// Sum of squared deviations from `mean` over all elements, divided by (count - 1).
float calculate_variance(const Eigen::Tensor<float, 3> &x, float mean);

} // namespace korvelcore

#endif
