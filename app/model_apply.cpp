#include "app/model_apply.hpp"

#include "layers/dsp.hpp"
#include "conv/shape_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace korvelcore {

std::tuple<int, int> symmetric_zero_padding(Eigen::MatrixXf &out, const Eigen::MatrixXf &in,
                                            int total) {
    const int left = int(std::floor(float(total) * 0.5f));
    const int right = total - left;
    const Eigen::Index n = in.cols();
    out.leftCols(left).setZero();
    out.middleCols(left, n) = in;
    out.middleCols(left + n, right).setZero();
    return {left, right};
}

Eigen::Tensor<float, 3> split_segments(const Eigen::MatrixXf &mix, int sources,
                                       Eigen::MatrixXf &segment_in,
                                       const Eigen::Tensor<float, 3> &segment_out,
                                       const segment_forward &forward) {
    const Eigen::Index length = mix.cols();
    const Eigen::Index stride = 2 * sources; // floats per sample position in an (S, 2, L) tensor

    Eigen::Tensor<float, 3> out(sources, 2, length); // (S, 2, L)
    out.setZero();
    std::vector<float> weight_sum(size_t(length), 0.0f);
    // A triangle over the segment, 1/171990 at both ends, never 0.
    std::vector<float> weight(segment_length);
    for (int k = 0; k < segment_length; ++k)
        weight[k] = float(std::min(k + 1, segment_length - k)) / float(segment_length / 2);

    const Eigen::Index count = (length + segment_stride - 1) / segment_stride;
    const float share = 1.0f / float(count);
    float progress = 0.0f;
    for (Eigen::Index offset = 0; offset < length; offset += segment_stride) {
        const Eigen::Index len = std::min<Eigen::Index>(length - offset, segment_length);
        std::cout << "2., apply model w/ split, offset: " + std::to_string(offset) +
                         ", chunk shape: (2, " + std::to_string(len) + ")\n"
                  << std::flush;
        const auto [left, right] = symmetric_zero_padding(
            segment_in, mix.middleCols(offset, len), segment_length - int(len));
        (void)right;
        forward(progress, share);

        // The weight follows the position inside the piece, also for a centred short piece.
        const float *from = segment_out.data() + stride * left;
        float *to = out.data() + stride * offset;
        for (Eigen::Index k = 0; k < len; ++k) {
            for (Eigen::Index q = 0; q < stride; ++q)
                to[stride * k + q] += weight[size_t(k)] * from[stride * k + q];
            weight_sum[size_t(offset + k)] += weight[size_t(k)];
        }
        progress += share;
    }
    for (Eigen::Index j = 0; j < length; ++j)
        for (Eigen::Index q = 0; q < stride; ++q)
            out.data()[stride * j + q] /= weight_sum[size_t(j)];
    return out;
}

Eigen::Tensor<float, 3> shifted_chunk_inference(const Eigen::MatrixXf &audio, int sources,
                                                const chunk_split &split) {
    const Eigen::Index n = audio.cols();
    // The statistics are taken on the chunk brought to a peak near 1 by a power of two: sums
    // over loud samples would overflow, squares of quiet ones underflow. Such a scaling is
    // exact, so the normalised chunk is the same at every level.
    const float peak = audio.size() > 0 ? audio.cwiseAbs().maxCoeff() : 0.0f;
    const int exponent = peak > 0.0f ? std::clamp(std::ilogb(peak), -126, 126) : 0;
    const Eigen::MatrixXf scaled = audio * std::ldexp(1.0f, -exponent); // (2, N)
    const float level = std::ldexp(1.0f, exponent);

    const Eigen::RowVectorXf reference = (scaled.row(0) + scaled.row(1)) / 2.0f; // (N)
    const float mean = reference.sum() / float(n);
    const float variance =
        n > 1 ? (reference.array() - mean).square().sum() / float(n - 1) : 0.0f;
    float scale = std::sqrt(variance);
    if (!(scale > 0.0f) && audio.size() > 1) {
        // Channels in opposite phase cancel in the reference; their own spread still scales.
        scale = std::sqrt((scaled.array() - mean).square().sum() / float(audio.size() - 1));
    }
    if (!(scale > 0.0f)) {
        // Nothing varies (digital silence or a constant): the sources are that constant.
        Eigen::Tensor<float, 3> constant(sources, 2, n);
        constant.setConstant(mean * level);
        return constant;
    }

    const Eigen::MatrixXf mix = (scaled.array() - mean) / scale; // (2, N)
    Eigen::MatrixXf padded(2, n + 2 * max_shift);                   // (2, N + 44100)
    symmetric_zero_padding(padded, mix, 2 * max_shift);

    const int offset = std::rand() % max_shift;
    std::cout << "1., apply model w/ shift, offset: " + std::to_string(offset) + "\n" << std::flush;
    const Eigen::MatrixXf shifted = padded.middleCols(offset, n + max_shift - offset);
    const Eigen::Tensor<float, 3> out = split(shifted); // (S, 2, N + 22050 - offset)

    // Columns 22050 - offset ... of an (S, 2, L) tensor are one contiguous range. De-normalised
    // at the scaled level first, so only a source beyond the float range overflows.
    Eigen::Tensor<float, 3> result(sources, 2, n); // (S, 2, N)
    const Eigen::Index stride = 2 * sources;
    Eigen::Map<Eigen::ArrayXf>(result.data(), result.size()) =
        (Eigen::Map<const Eigen::ArrayXf>(out.data() + stride * (max_shift - offset),
                                          result.size()) * scale + mean) * level;
    return result;
}

namespace {

// The work areas live for one chunk and serve each of its segments in turn.
Eigen::Tensor<float, 3> split_inference(const korvel_model &model, const Eigen::MatrixXf &mix,
                                        progress_callback callback) {
    const int sources = model.is_four_source ? 4 : 6;
    korvel_segment_buffers buffers(sources);
    stft_buffers stft(buffers.padded_segment_samples);
    return split_segments(mix, sources, buffers.mix, buffers.targets_out,
                          [&](float progress, float share) {
                              model_inference(model, buffers, stft, callback, progress, share);
                          });
}

} // namespace

void require_stereo(const char *function, const Eigen::MatrixXf &audio) {
    if (audio.rows() != 2)
        refuse_shape(function, "audio", extents_text(audio), extents_text({2, audio.cols()}));
}

Eigen::Tensor<float, 3> korvel_inference(const korvel_model &model, const Eigen::MatrixXf &audio,
                                         progress_callback callback) {
    require_stereo("korvel_inference", audio);
    return shifted_chunk_inference(audio, model.is_four_source ? 4 : 6,
                                   [&](const Eigen::MatrixXf &shifted) {
                                       return split_inference(model, shifted, callback);
                                   });
}

} // namespace korvelcore
