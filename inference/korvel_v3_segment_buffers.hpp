#ifndef KORVEL_INFERENCE_KORVEL_V3_SEGMENT_BUFFERS_HPP
#define KORVEL_INFERENCE_KORVEL_V3_SEGMENT_BUFFERS_HPP

#include "layers/deep_branch_state.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>
#include <complex>

namespace korvelcore_v3 {

// One worker's work area for 343980-sample segments through the third-generation network
// (always four sources), allocated once per call of the segment loop at its final shapes.
// The segment tensors are scratch of the forward pass. The deep residual branches' LSTM state
// and decay table (the base) belong to the layers, which are handed this structure as that.
struct korvel_v3_segment_buffers : deep_branch_state {
    int segment_samples;        // 343980
    int nb_frames;              // 336
    int pad;                    // 1536, mirror padding before the segment
    int pad_end;                // 1620, mirror padding after the segment
    int padded_segment_samples; // 347136, the STFT buffers' length
    int nb_stft_frames;         // 336
    int nb_stft_bins;           // 2049

    Eigen::MatrixXf mix;                     // (2, 343980) input segment
    Eigen::Tensor<float, 3> targets_out;     // (4, 2, 343980) source, channel, sample
    Eigen::MatrixXf padded_mix;              // (2, 347136)
    Eigen::Tensor<std::complex<float>, 3> z; // (2, 2049, 336) trimmed spectrogram
    Eigen::Tensor<float, 3> x;               // (4, 2048, 336) frequency-branch input
    Eigen::Tensor<float, 3> x_out;           // (16, 2048, 336) four channels per source
    Eigen::Tensor<float, 3> x_0;             // (48, 512, 336)
    Eigen::Tensor<float, 3> x_1;             // (96, 128, 336)
    Eigen::Tensor<float, 3> x_2;             // (192, 32, 336)
    Eigen::Tensor<float, 3> x_3;             // (384, 8, 336)
    Eigen::Tensor<float, 3> x_4;             // (768, 1, 336); (1, 768, 336) after shared decoder 0
    Eigen::Tensor<float, 3> x_shared_5;      // (1, 1536, 168)
    Eigen::Tensor<float, 3> xt;              // (1, 2, 343980) time-branch input
    Eigen::Tensor<float, 3> xt_out;          // (1, 8, 343980) two channels per source
    Eigen::Tensor<float, 3> xt_0;            // (1, 48, 85995)
    Eigen::Tensor<float, 3> xt_1;            // (1, 96, 21499)
    Eigen::Tensor<float, 3> xt_2;            // (1, 192, 5375)
    Eigen::Tensor<float, 3> xt_3;            // (1, 384, 1344)
    Eigen::Tensor<float, 3> xt_4;            // (1, 768, 336)
    Eigen::Tensor<float, 3> saved_0, saved_1, saved_2, saved_3, saved_4; // skips of x_0..x_4
    Eigen::Tensor<float, 3> savedt_0, savedt_1, savedt_2, savedt_3;      // skips of xt_0..xt_3

    korvel_v3_segment_buffers();
};

} // namespace korvelcore_v3

#endif
