/*
 * Runs one segment of a four-source separation network that has a spectral branch and a waveform
 * branch. The stereo mix is mirror-padded and transformed by stft. Its middle 336 frames of 2048
 * bins are stored as four real channels and normalised, and the raw mix is normalised separately
 * for the time branch. Each branch passes through encoders 0 to 4 and a shared encoder 5, then
 * through decoders that take copies of the encoder outputs as skips. Per source, the spectral
 * output is denormalised, inverted by istft and added to the denormalised time output; the shape
 * checks run before any buffer is written.
 */
#include "inference/model_inference_v3.hpp"

#include "inference/encdec_v3.hpp"
#include "inference/heap.hpp"
#include "inference/segment_shapes.hpp"
#include "layers/dsp.hpp"

#include <cmath>
#include <complex>
#include <sstream>
#include <string>

using Eigen::MatrixXf;
using Eigen::Tensor;

namespace {

// Symmetric mirror of `in` into out(:, left .. left + N + right): the edge sample repeats.
void reflect_padding(MatrixXf &out, const MatrixXf &in, int left, int right) {
    // Only rows 0 and 1 are copied, so in must hold two channels, and left and right must not
    // exceed N. With left = 2, in(0) lands at columns 1 and 2 and in(1) at column 0.
    const int N = static_cast<int>(in.cols());
    for (int r = 0; r < 2; ++r) {
        for (int j = 0; j < N; ++j) out(r, left + j) = in(r, j);
        for (int k = 0; k < left; ++k) out(r, left - 1 - k) = in(r, k);
        for (int k = 0; k < right; ++k) out(r, left + N + k) = in(r, N - 1 - k);
    }
}

// Concatenates its arguments through one stream with a fold expression, for the progress messages.
template <typename... Parts> std::string message(const Parts &...parts) {
    std::ostringstream s;
    (s << ... << parts);
    return s.str();
}

// Normalises every element of x to (x - mean) / (std + 1e-5); returns (mean, std).
std::pair<float, float> normalise(Tensor<float, 3> &x) {
    // Wrapping the sum in a rank-0 tensor evaluates the reduction; one mean and one deviation
    // cover every channel, bin and frame together.
    const float mean = Tensor<float, 0>(x.sum())() / static_cast<float>(x.size());
    const float std = std::sqrt(korvelcore::calculate_variance(x, mean));
    x = (x - mean) / (std + 1e-5f);
    return {mean, std};
}

} // namespace

namespace korvelcore_v3 {

void model_v3_inference(const korvel_v3_model &model, korvel_v3_segment_buffers &buffers,
                        korvelcore::stft_buffers &stft, progress_callback callback, float progress,
                        float share) {
    const char *function = "model_v3_inference";
    korvelcore::require_segment_shapes(function, buffers, 4, stft);
    // The decoders that write these take their crop lengths from them.
    korvelcore::require_extents(function, "x_out", buffers.x_out, {16, 2048, 336});
    korvelcore::require_extents(function, "xt_out", buffers.xt_out, {1, 8, 343980});
    require_deep_branch_shapes(function, buffers);
    korvelcore::keep_freed_memory();
    const float p = progress;
    // P(k) is the progress after step k of 22, k * share / 22 past progress: with share = 0.5,
    // P(11) is about progress + 0.25, and P(22) about progress + share.
    auto P = [&](int k) { return progress + (static_cast<float>(k) * share) * 0.045454547f; };
    // k = 2 is formed as (share + share), which the product above gives exactly too.

    callback(p, message("3., apply_model mix shape: (", buffers.mix.rows(), ", ", buffers.mix.cols(), ")"));

    // The padded mix is 1536 + 343980 + 1620 = 347136 samples, the length the STFT buffers are
    // checked for, which gives 347136 / 1024 + 1 = 340 frames.
    reflect_padding(buffers.padded_mix, buffers.mix, buffers.pad, buffers.pad_end);
    // stft refuses a waveform of other extents, so the buffer is first brought back to the padded
    // mix's shape.
    if (stft.stereo_waveform.rows() != buffers.padded_mix.rows() ||
        stft.stereo_waveform.cols() != buffers.padded_mix.cols())
        stft.stereo_waveform.resize(buffers.padded_mix.rows(), buffers.padded_mix.cols());
    stft.stereo_waveform = buffers.padded_mix;
    korvelcore::stft(stft);

    // Frames 2 .. 337 of the 340.
    {
        const Eigen::array<Eigen::Index, 3> offsets = {0, 0, 2};
        const Eigen::array<Eigen::Index, 3> extents = {2, stft.spectrogram.dimension(1),
                                                       stft.spectrogram.dimension(2) - 4};
        // The 340 - 4 = 336 frames kept match the frame count checked for x and x_out.
        buffers.z = stft.spectrogram.slice(offsets, extents);
    }
    callback(p, message("buffers.z: ", buffers.z.dimension(0), ", ", buffers.z.dimension(1), ", ",
                        buffers.z.dimension(2)));

    // Complex values as channel pairs; bin 2048 is dropped.
    const Eigen::Index bins = buffers.z.dimension(1) - 1, frames = buffers.z.dimension(2);
    // The first index is innermost, the fastest-moving one in Eigen's column-major tensors.
    // Channels 0 and 1 hold the left channel's real and imaginary parts, 2 and 3 the right's; the
    // mask step reads x_out with the same layout.
    for (Eigen::Index t = 0; t < frames; ++t)
        for (Eigen::Index f = 0; f < bins; ++f)
            for (int c = 0; c < 2; ++c) {
                const std::complex<float> v = buffers.z(c, f, t);
                buffers.x(2 * c, f, t) = v.real();
                buffers.x(2 * c + 1, f, t) = v.imag();
            }
    callback(p, message("buffers.x: ", buffers.x.dimension(0), ", ", buffers.x.dimension(1), ", ",
                        buffers.x.dimension(2)));

    // The statistics are kept to undo the normalisation on the spectral output at the end.
    const auto [mean_x, std_x] = normalise(buffers.x);

    // The time branch takes the unpadded mix as one batch row of two channels.
    for (Eigen::Index t = 0; t < buffers.mix.cols(); ++t)
        for (int c = 0; c < 2; ++c) buffers.xt(0, c, t) = buffers.mix(c, t);
    callback(p, "Freq branch: normalized");

    const auto [mean_t, std_t] = normalise(buffers.xt);
    callback(p, "Time branch: normalized");

    apply_time_encoder_v3(model, 0, buffers.xt, buffers.xt_0);
    callback(P(1), "Time encoder 0");
    apply_freq_encoder_v3(model, 0, buffers.x, buffers.x_0);
    callback(P(2), "Freq encoder 0");

    // Frequency embedding, on every frame.
    const MatrixXf &E = model.freq_emb_embedding_weight; // (512, 48)
    // x_0 is indexed (48 channels, 512 rows, frames); row f of the embedding, doubled, is added to
    // channel c alike on every frame.
    for (Eigen::Index t = 0; t < buffers.x_0.dimension(2); ++t)
        for (int f = 0; f < 512; ++f)
            for (int c = 0; c < 48; ++c) buffers.x_0(c, f, t) += 2.0f * E(f, c);
    // The decoders later write x_0 to x_3 and xt_0 to xt_3 as their outputs, so each level's
    // encoder result is copied here as the skip its matching decoder receives.
    buffers.saved_0 = buffers.x_0;
    buffers.savedt_0 = buffers.xt_0;
    callback(P(2), "Freq branch: applied frequency embedding");

    apply_time_encoder_v3(model, 1, buffers.xt_0, buffers.xt_1);
    callback(P(3), "Time encoder 1");
    apply_freq_encoder_v3(model, 1, buffers.x_0, buffers.x_1);
    callback(P(4), "Freq encoder 1");
    buffers.saved_1 = buffers.x_1;
    buffers.savedt_1 = buffers.xt_1;

    apply_time_encoder_v3(model, 2, buffers.xt_1, buffers.xt_2);
    callback(P(5), "Time encoder 2");
    apply_freq_encoder_v3(model, 2, buffers.x_1, buffers.x_2);
    callback(P(6), "Freq encoder 2");
    buffers.saved_2 = buffers.x_2;
    buffers.savedt_2 = buffers.xt_2;

    apply_time_encoder_v3(model, 3, buffers.xt_2, buffers.xt_3);
    callback(P(7), "Time encoder 3");
    apply_freq_encoder_v3(model, 3, buffers.x_2, buffers.x_3);
    callback(P(8), "Freq encoder 3");
    buffers.saved_3 = buffers.x_3;
    buffers.savedt_3 = buffers.xt_3;

    apply_time_encoder_4(model, buffers.xt_3, buffers.xt_4);
    callback(P(9), "Time encoder 4");
    // This encoder receives xt_4, so time encoder 4 must run before it.
    apply_freq_encoder_4(model, buffers.x_3, buffers.xt_4, buffers.x_4, buffers);
    callback(P(10), "Freq encoder 4");
    // Only the frequency side keeps a level-4 copy; it is the skip passed to apply_freq_decoder_1.
    buffers.saved_4 = buffers.x_4;
    apply_shared_encoder_5(model, buffers.x_4, buffers.x_shared_5, buffers);
    callback(P(11), "Shared encoder 5");

    apply_shared_decoder_0(model, buffers.x_4, buffers.x_shared_5);
    callback(P(12), "Shared decoder 0");
    const Tensor<float, 3> gated = apply_freq_decoder_1(model, buffers.x_4, buffers.x_3, buffers.saved_4);
    callback(P(13), "Freq decoder 1");
    apply_time_decoder_0(model, gated, buffers.xt_3);
    callback(P(14), "Time decoder 1");

    // The arguments are branch (0 frequency, 1 time), level, input, output and skip. Each output
    // is the next call's input on that branch, so the calls within a branch must keep this order.
    apply_common_decoder(model, 0, 0, buffers.x_3, buffers.x_2, buffers.saved_3);
    callback(P(15), "Freq decoder 2");
    apply_common_decoder(model, 1, 0, buffers.xt_3, buffers.xt_2, buffers.savedt_3);
    callback(P(16), "Time decoder 2");
    apply_common_decoder(model, 0, 1, buffers.x_2, buffers.x_1, buffers.saved_2);
    callback(P(17), "Freq decoder 3");
    apply_common_decoder(model, 1, 1, buffers.xt_2, buffers.xt_1, buffers.savedt_2);
    callback(P(18), "Time decoder 3");
    apply_common_decoder(model, 0, 2, buffers.x_1, buffers.x_0, buffers.saved_1);
    callback(P(19), "Freq decoder 4");
    apply_common_decoder(model, 1, 2, buffers.xt_1, buffers.xt_0, buffers.savedt_1);
    callback(P(20), "Time decoder 4");
    apply_common_decoder(model, 0, 3, buffers.x_0, buffers.x_out, buffers.saved_0);
    callback(P(21), "Freq decoder 5");
    apply_common_decoder(model, 1, 3, buffers.xt_0, buffers.xt_out, buffers.savedt_0);
    callback(P(22), "Time decoder 5");

    // P(22) reaches p + share only up to rounding; p_end gives the end exactly.
    const float p_end = p + share;
    callback(p_end, "Mask + istft");

    // Back from the normalised branches, without the epsilon.
    const int nb_bins = 2048, nb_frames = 336;
    const Eigen::Index n = buffers.mix.cols();
    // Each source's spectrogram is built straight into the STFT buffers, which istft reads.
    if (stft.spectrogram.dimension(0) != 2 || stft.spectrogram.dimension(1) != nb_bins + 1 ||
        stft.spectrogram.dimension(2) != nb_frames + 4)
        stft.spectrogram.resize(2, nb_bins + 1, nb_frames + 4); // (2, 2049, 340)
    Tensor<std::complex<float>, 3> &Z = stft.spectrogram;
    // Source s takes x_out channels 4s to 4s + 3, the real and imaginary parts of left then right;
    // for s = 1 these are channels 4 to 7.
    for (int s = 0; s < 4; ++s) {
        // Zero bin 2048 and frames 0, 1, 338, 339 around the network's bins and frames.
        Z.setZero();
        // Real and imaginary parts are both restored with mean_x, as normalise shifted every
        // element by it.
        for (int t = 0; t < nb_frames; ++t)
            for (int f = 0; f < nb_bins; ++f)
                for (int c = 0; c < 2; ++c)
                    Z(c, f, t + 2) = std::complex<float>(
                        buffers.x_out(4 * s + 2 * c, f, t) * std_x + mean_x,
                        buffers.x_out(4 * s + 2 * c + 1, f, t) * std_x + mean_x);
        // istft overwrites stereo_waveform, which is read below before the next source's pass
        // replaces it.
        korvelcore::istft(stft);

        // Starting at pad = 1536 drops the reflected samples. xt_out channel 2s + c is source s's
        // time output for channel c; for example, s = 2, c = 1 reads channel 5.
        for (Eigen::Index t = 0; t < buffers.segment_samples && t < n; ++t)
            for (int c = 0; c < 2; ++c)
                buffers.targets_out(s, c, t) =
                    stft.stereo_waveform(c, buffers.pad + t) +
                    (buffers.xt_out(0, 2 * s + c, t) * std_t + mean_t);
        callback(p_end, message("mix: ", buffers.mix.rows(), ", ", buffers.mix.cols()));
    }
}

} // namespace korvelcore_v3
