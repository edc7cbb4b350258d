/*
 * Runs one 343980-sample stereo segment through the two-branch network. The mirror-padded mix
 * becomes a spectrogram whose real and imaginary parts form the frequency branch, and the raw mix
 * forms the time branch. Each branch is normalised with its own mean and deviation, then passes
 * through four encoder levels whose outputs are copied as skips. The cross-transformer joins the
 * branches, and the decoders climb back with those skips. For each source, the inverse spectrum
 * and the time-branch waveform are de-normalised and summed into targets_out, all inside the
 * caller's buffers.
 */
#include "inference/model_inference.hpp"

#include "conv/conv.hpp"
#include "inference/crosstransformer.hpp"
#include "inference/encdec.hpp"
#include "inference/heap.hpp"
#include "inference/segment_shapes.hpp"
#include "layers/dsp.hpp"

#include <algorithm>
#include <cmath>
#include <string>

using Eigen::Index;
using Eigen::MatrixXf;
using Tensor3 = Eigen::Tensor<float, 3>;

namespace {

// out(r, left + j) = in(r, j) with both ends mirrored, the edge sample repeated:
// out(r, left - 1 - k) = in(r, k), out(r, left + N + k) = in(r, N - 1 - k). Rows 0 and 1 only.
void reflect_padding(MatrixXf &out, const MatrixXf &in, int left, int right) {
    // `in` needs at least max(left, right) columns, since the mirrored reads reach in(r, left - 1)
    // and in(r, n - right); with 1536 and 1620 around 343980 samples, out spans 1536 + 343980 +
    // 1620 = 347136 columns.
    const Index n = in.cols();
    for (Index r = 0; r < 2; ++r) {
        for (Index j = 0; j < n; ++j)
            out(r, left + j) = in(r, j);
        for (Index k = 0; k < left; ++k)
            out(r, left - 1 - k) = in(r, k);
        for (Index k = 0; k < right; ++k)
            out(r, left + n + k) = in(r, n - 1 - k);
    }
}

// Sum of n floats, pairwise over blocks: as fast as a plain loop and far more exact over the
// millions of values of a branch.
float sum_of(const float *v, Index n) {
    // Runs of at most 4096 are summed directly, and longer runs are halved, so rounding error
    // grows with the recursion depth rather than with n; n = 0 maps an empty array, whose sum is
    // 0.
    if (n <= 4096)
        return Eigen::Map<const Eigen::ArrayXf>(v, n).sum();
    const Index h = n / 2;
    return sum_of(v, h) + sum_of(v + h, n - h);
}

float sum_of_squared_deviations(const float *v, Index n, float mean) {
    // Same halving as sum_of; the mean is subtracted before squaring, so a large offset does not
    // swamp the deviations.
    if (n <= 4096)
        return (Eigen::Map<const Eigen::ArrayXf>(v, n) - mean).square().sum();
    const Index h = n / 2;
    return sum_of_squared_deviations(v, h, mean) + sum_of_squared_deviations(v + h, n - h, mean);
}

// The statistics a branch was normalised with, kept so the output stage can map the network's
// results back to the input's scale.
struct branch_stats {
    float mean;
    float std;
};

// Normalises a branch in place over all its elements; the epsilon keeps a silent branch at 0.
branch_stats normalise(Tensor3 &x) {
    const Index n = x.size();
    const float mean = sum_of(x.data(), n) / static_cast<float>(n);
    // calculate_variance divides by n - 1, so this is the sample deviation; the epsilon is added
    // only to the divisor, not to the returned std.
    const float std = std::sqrt(korvelcore::calculate_variance(x, mean));
    const float divisor = std + 1e-5f;
    float *v = x.data();
    for (Index i = 0; i < n; ++i)
        v[i] = (v[i] - mean) / divisor;
    return {mean, std};
}

template <typename Tensor> std::string extents(const Tensor &t) {
    return std::to_string(t.dimension(0)) + ", " + std::to_string(t.dimension(1)) + ", " +
           std::to_string(t.dimension(2));
}

// The same elements under new extents of the same count, column-major order kept.
void reshape_to(Tensor3 &t, Index d0, Index d1, Index d2) {
    // Copying the flat buffer keeps every element's column-major offset. For (384, 8, 336) to (1,
    // 384, 2688), element (c, f, t) sits at offset c + 384 (f + 8 t), which becomes (0, c, f + 8
    // t).
    Tensor3 r(d0, d1, d2);
    std::copy(t.data(), t.data() + t.size(), r.data());
    t = std::move(r);
}

} // namespace

namespace korvelcore {

// Only the two output tensors depend on nb_sources: x_out has 16 channels for 4 sources and 24 for
// 6, and xt_out has 8 or 12.
korvel_segment_buffers::korvel_segment_buffers(int nb_sources)
    : mix(2, 343980), targets_out(nb_sources, 2, 343980), padded_mix(2, 347136), z(2, 2049, 336),
      x(4, 2048, 336), x_out(4 * nb_sources, 2048, 336), x_0(48, 512, 336), x_1(96, 128, 336),
      x_2(192, 32, 336), x_3(384, 8, 336), x_3_channel_upsampled(512, 8, 336), xt(1, 2, 343980),
      xt_out(1, 2 * nb_sources, 343980), xt_0(1, 48, 85995), xt_1(1, 96, 21499),
      xt_2(1, 192, 5375), xt_3(1, 384, 1344), xt_3_channel_upsampled(1, 512, 1344),
      saved_0(48, 512, 336), saved_1(96, 128, 336), saved_2(192, 32, 336), saved_3(384, 8, 336),
      savedt_0(1, 48, 85995), savedt_1(1, 96, 21499), savedt_2(1, 192, 5375),
      savedt_3(1, 384, 1344) {}

float calculate_variance(const Tensor3 &x, float mean) {
    // The element count is the product of all three extents, so the sum covers the whole
    // contiguous buffer.
    const Index n = x.dimension(0) * x.dimension(1) * x.dimension(2);
    return sum_of_squared_deviations(x.data(), n, mean) / static_cast<float>(n - 1);
}

void model_inference(const korvel_model &model, korvel_segment_buffers &buffers,
                     stft_buffers &stft, progress_callback callback, float progress,
                     float share) {
    const int sources = model.is_four_source ? 4 : 6;
    // Checked before anything is written, so wrong buffer shapes or an STFT of another length stop
    // the run with exit status 1.
    require_segment_shapes("model_inference", buffers, sources, stft);
    // The loader creates the cross-transformer of the width its magic names; a model that was
    // never loaded has none, and one of the other width would be read at the wrong shapes.
    const crosstransformer_base *transformer = model.crosstransformer.get();
    const bool matching_transformer =
        model.is_four_source
            ? dynamic_cast<const korvel_crosstransformer_4s *>(transformer) != nullptr
            : dynamic_cast<const korvel_crosstransformer_6s *>(transformer) != nullptr;
    if (!matching_transformer)
        refuse_shape("model_inference", "cross-transformer",
                     !transformer           ? "missing"
                     : model.is_four_source ? "the six-source one (width 384)"
                                            : "the four-source one (width 512)",
                     model.is_four_source ? "the four-source one (width 512), as loading makes it"
                                          : "the six-source one (width 384), as loading makes it");
    // Called on every entry; only the first call in the process changes the allocator.
    keep_freed_memory();
    korvel_segment_buffers &b = buffers;
    const float p = progress;
    // 0.03846154 is 1/26, so steps 1 to 26 advance from p to p + share; for example, P(13) = p +
    // share / 2.
    auto P = [&](int k) { return p + (static_cast<float>(k) * share) * 0.03846154f; };

    callback(p, "3., apply_model mix shape: (" + std::to_string(b.mix.rows()) + ", " +
                    std::to_string(b.mix.cols()) + ")");

    // Spectrogram of the mirror-padded segment: (2, 2049, 340), of which the network uses
    // frames 2 to 337 and bins 0 to 2047.
    reflect_padding(b.padded_mix, b.mix, b.pad, b.pad_end); // (2, 347136)
    stft.stereo_waveform = b.padded_mix;
    korvelcore::stft(stft);
    {
        const auto &spec = stft.spectrogram;
        // The spectrogram is (channel, bin, frame) in column-major order, so each frame fills 2 *
        // bins contiguous values; starting two frames in and copying 336 frames keeps frames 2 to
        // 337 of the 340.
        const Index bins = spec.dimension(1), frames = spec.dimension(2) - 4;
        b.z.resize(2, bins, frames);
        const Index frame_size = 2 * bins;
        std::copy(spec.data() + 2 * frame_size, spec.data() + (2 + frames) * frame_size,
                  b.z.data()); // (2, 2049, 336)
    }
    callback(p, "buffers.z: " + extents(b.z));

    // Complex values as channel pairs: channel 2c real, 2c + 1 imaginary; bin 2048 dropped.
    const Index bins = b.z.dimension(1) - 1, frames = b.z.dimension(2); // 2048, 336
    // t is outermost and c innermost, so both z and x are walked in memory order.
    for (Index t = 0; t < frames; ++t)
        for (Index f = 0; f < bins; ++f)
            for (Index c = 0; c < 2; ++c) {
                const std::complex<float> v = b.z(c, f, t);
                b.x(2 * c, f, t) = v.real();
                b.x(2 * c + 1, f, t) = v.imag();
            }
    callback(p, "buffers.x: " + extents(b.x)); // (4, 2048, 336)

    // One mean and one deviation cover all four real and imaginary channels together, not each
    // channel separately.
    const branch_stats freq = normalise(b.x);
    for (Index t = 0; t < b.mix.cols(); ++t)
        for (Index c = 0; c < 2; ++c)
            b.xt(0, c, t) = b.mix(c, t); // (1, 2, 343980)
    callback(p, "Freq branch: normalized");
    const branch_stats time = normalise(b.xt);
    callback(p, "Time branch: normalized");

    // Encoders. Level 0 also gets the learned frequency embedding, which the skip keeps.
    apply_time_encoder(model, 0, b.xt, b.xt_0); // (1, 48, 85995)
    callback(P(1), "Time encoder 0");
    apply_freq_encoder(model, 0, b.x, b.x_0); // (48, 512, 336)
    callback(P(2), "Freq encoder 0");
    {
        // The doubled embedding depends only on row f and channel c, so every frame receives the
        // same offset.
        const MatrixXf &e = model.freq_emb_embedding_weight; // (512 rows, 48 channels)
        const Index t_count = b.x_0.dimension(2);
        for (Index t = 0; t < t_count; ++t)
            for (Index f = 0; f < 512; ++f)
                for (Index c = 0; c < 48; ++c)
                    b.x_0(c, f, t) += 2.0f * e(f, c);
    }
    // The skips must be copies, because the decoders later write their outputs into x_2, x_1, x_0
    // and xt_2, xt_1, xt_0, and the bottleneck rewrites x_3 and xt_3.
    b.saved_0 = b.x_0;
    b.savedt_0 = b.xt_0;
    callback(P(2), "Freq branch: applied frequency embedding");

    apply_time_encoder(model, 1, b.xt_0, b.xt_1); // (1, 96, 21499)
    callback(P(3), "Time encoder 1");
    apply_freq_encoder(model, 1, b.x_0, b.x_1); // (96, 128, 336)
    callback(P(4), "Freq encoder 1");
    b.saved_1 = b.x_1;
    b.savedt_1 = b.xt_1;

    apply_time_encoder(model, 2, b.xt_1, b.xt_2); // (1, 192, 5375)
    callback(P(5), "Time encoder 2");
    apply_freq_encoder(model, 2, b.x_1, b.x_2); // (192, 32, 336)
    callback(P(6), "Freq encoder 2");
    b.saved_2 = b.x_2;
    b.savedt_2 = b.xt_2;

    apply_time_encoder(model, 3, b.xt_2, b.xt_3); // (1, 384, 1344)
    callback(P(7), "Time encoder 3");
    apply_freq_encoder(model, 3, b.x_2, b.x_3); // (384, 8, 336)
    callback(P(8), "Freq encoder 3");
    b.saved_3 = b.x_3;
    b.savedt_3 = b.xt_3;

    // Bottleneck: the cross-domain transformer, at 512 channels for four sources.
    const Index rows3 = b.x_3.dimension(1), frames3 = b.x_3.dimension(2); // 8, 336
    if (model.is_four_source) {
        const auto &ct = static_cast<const korvel_crosstransformer_4s &>(*model.crosstransformer);
        // Flattening the 8 rows and 336 frames into 2688 tokens lets a kernel-1 one-dimensional
        // convolution widen each token from 384 to 512 channels.
        reshape_to(b.x_3, 1, 384, rows3 * frames3); // (1, 384, 2688), token f + 8 t
        b.x_3_channel_upsampled = conv1d<384, 512, 1, 1, 0, 1>(b.x_3, ct.channel_upsampler_weight,
                                                               ct.channel_upsampler_bias);
        reshape_to(b.x_3_channel_upsampled, 512, rows3, frames3); // (512, 8, 336)
        callback(P(8), "Freq channels upsampled");
        b.xt_3_channel_upsampled = conv1d<384, 512, 1, 1, 0, 1>(
            b.xt_3, ct.channel_upsampler_t_weight, ct.channel_upsampler_t_bias); // (1, 512, 1344)
        callback(P(8), "Time channels upsampled");

        apply_crosstransformer(model, b.x_3_channel_upsampled, b.xt_3_channel_upsampled, callback,
                               p, share); // (1, 512, 2688), (1, 512, 1344)
        callback(P(18), "Crosstransformer finished");

        // Narrowing both branches back to 384 channels returns them to the width the decoders
        // expect, matching the saved level-3 skips.
        b.x_3 = conv1d<512, 384, 1, 1, 0, 0>(b.x_3_channel_upsampled,
                                             ct.channel_downsampler_weight,
                                             ct.channel_downsampler_bias); // (1, 384, 2688)
        reshape_to(b.x_3, 384, rows3, frames3);                           // (384, 8, 336)
        callback(P(18), "Freq channels downsampled");
        b.xt_3 = conv1d<512, 384, 1, 1, 0, 0>(b.xt_3_channel_upsampled,
                                              ct.channel_downsampler_t_weight,
                                              ct.channel_downsampler_t_bias); // (1, 384, 1344)
        callback(P(18), "Time channels downsampled");
    } else {
        // The six-source transformer works at 384 channels directly and, like the four-source
        // path, leaves the frequency branch as (1, 384, 2688), so only a reshape follows.
        apply_crosstransformer(model, b.x_3, b.xt_3, callback, p, share);
        reshape_to(b.x_3, 384, 8, 336); // from (1, 384, 2688)
        callback(P(18), "Crosstransformer finished");
    }

    // Decoders, each with the skip of its encoder level.
    apply_freq_decoder(model, 0, b.x_3, b.x_2, b.saved_3); // (192, 32, 336)
    callback(P(19), "Freq: decoder 0");
    apply_time_decoder(model, 0, b.xt_3, b.xt_2, b.savedt_3); // (1, 192, 5375)
    callback(P(20), "Time: decoder 0");
    apply_freq_decoder(model, 1, b.x_2, b.x_1, b.saved_2); // (96, 128, 336)
    callback(P(21), "Freq: decoder 1");
    apply_time_decoder(model, 1, b.xt_2, b.xt_1, b.savedt_2); // (1, 96, 21499)
    callback(P(22), "Time: decoder 1");
    apply_freq_decoder(model, 2, b.x_1, b.x_0, b.saved_1); // (48, 512, 336)
    callback(P(23), "Freq: decoder 2");
    apply_time_decoder(model, 2, b.xt_1, b.xt_0, b.savedt_1); // (1, 48, 85995)
    callback(P(24), "Time: decoder 2");
    apply_freq_decoder(model, 3, b.x_0, b.x_out, b.saved_0); // (4 S, 2048, 336)
    callback(P(25), "Freq: decoder 3");
    apply_time_decoder(model, 3, b.xt_0, b.xt_out, b.savedt_0); // (1, 2 S, 343980)
    callback(P(26), "Time: decoder 3");

    const float done = p + share;
    callback(done, "Mask + istft");

    // Each source: its spectrum back to a waveform, plus its time-branch waveform, each branch
    // de-normalised with its own statistics.
    const Index samples = b.mix.cols();
    // The spectrogram is resized only when its extents differ from (2, 2049, 340), so repeated
    // segments reuse its storage.
    if (stft.spectrogram.dimension(0) != 2 || stft.spectrogram.dimension(1) != bins + 1 ||
        stft.spectrogram.dimension(2) != frames + 4)
        stft.spectrogram.resize(2, bins + 1, frames + 4); // (2, 2049, 340)
    auto &z = stft.spectrogram;
    for (int s = 0; s < sources; ++s) {
        z.setZero(); // bin 2048 and frames 0, 1, 338, 339 stay 0
        for (Index t = 0; t < frames; ++t)
            for (Index f = 0; f < bins; ++f)
                for (Index c = 0; c < 2; ++c) {
                    // Channels 4 s + 2 c and 4 s + 2 c + 1 hold source s's channel c in the
                    // input's real/imaginary layout; both parts share one mean and deviation
                    // because they were normalised together.
                    const float re = b.x_out(4 * s + 2 * c, f, t) * freq.std + freq.mean;
                    const float im = b.x_out(4 * s + 2 * c + 1, f, t) * freq.std + freq.mean;
                    z(c, f, t + 2) = std::complex<float>(re, im);
                }
        // Each source needs its own inverse transform, and the result is read out before the next
        // source overwrites the spectrogram and waveform.
        korvelcore::istft(stft);
        for (Index t = 0; t < samples; ++t)
            for (Index c = 0; c < 2; ++c) {
                const float wave = b.xt_out(0, 2 * s + c, t) * time.std + time.mean;
                // The inverse waveform keeps the padded length; offsetting by pad skips the 1536
                // mirrored samples, so output sample t lines up with mix sample t.
                b.targets_out(s, c, t) = stft.stereo_waveform(c, b.pad + t) + wave;
            }
        callback(done, "mix: " + std::to_string(b.mix.rows()) + ", " +
                           std::to_string(b.mix.cols()));
    }
}

} // namespace korvelcore
