/*
 * Runs one worker's chunk through the four-source third-generation model on the shared pipeline.
 * korvel_v3_inference checks the stereo shape, then shifted_chunk_inference normalises, shifts and
 * crops, and split_inference hands the shifted chunk to split_segments. Each call of
 * split_inference allocates its own segment and STFT buffers.
 */
#include "app/model_apply_v3.hpp"

#include "app/model_apply.hpp"
#include "inference/korvel_v3_segment_buffers.hpp"
#include "inference/model_inference_v3.hpp"
#include "layers/dsp.hpp"

#include <memory>

namespace {

// Sizes every (S, 2, L) tensor that split_segments and shifted_chunk_inference build, so it has to
// match the sources the v3 forward pass writes.
constexpr int nb_sources = 4;

// The segment loop of one shifted chunk (2, L), with this worker's own segment and STFT
// buffers for the length of the call; (4, 2, L).
Eigen::Tensor<float, 3> split_inference(const korvelcore_v3::korvel_v3_model &model,
                                        const Eigen::MatrixXf &mix,
                                        korvelcore::progress_callback callback) {
    auto buffers = std::make_unique<korvelcore_v3::korvel_v3_segment_buffers>();
    korvelcore::stft_buffers stft(buffers->padded_segment_samples);
    return korvelcore::split_segments(mix, nb_sources, buffers->mix, buffers->targets_out,
                                      [&](float progress, float share) {
                                          // Reads the segment that split_segments placed in
                                          // buffers->mix and leaves its sources in
                                          // buffers->targets_out, which split_segments then blends
                                          // with triangular weights.
                                          korvelcore_v3::model_v3_inference(model, *buffers, stft, callback,
                                                                            progress, share);
                                      });
}

} // namespace

namespace korvelcore_v3 {

Eigen::Tensor<float, 3> korvel_v3_inference(const korvel_v3_model &model, const Eigen::MatrixXf &audio,
                                            korvelcore::progress_callback callback) {
    korvelcore::require_stereo("korvel_v3_inference", audio);
    return korvelcore::shifted_chunk_inference(audio, nb_sources, [&](const Eigen::MatrixXf &shifted) {
        return split_inference(model, shifted, callback);
    });
}

} // namespace korvelcore_v3
