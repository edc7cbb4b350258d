#ifndef KORVEL_INFERENCE_MODEL_INFERENCE_V3_HPP
#define KORVEL_INFERENCE_MODEL_INFERENCE_V3_HPP

#include "inference/korvel_v3_segment_buffers.hpp"
#include "inference/model_inference.hpp"
#include "model/korvel_v3_model.hpp"

namespace korvelcore_v3 {

using korvelcore::progress_callback;

// Runs the third-generation network over buffers.mix (2, 343980) and leaves the four
// sources' waveforms in buffers.targets_out (4, 2, 343980). `progress` is where this segment
// starts in the chunk's completion and `share` what it is worth; the callback hears 33
// messages. stft must be built for buffers.padded_segment_samples. Buffers not at the shapes
// their constructor gives them, or STFT buffers of another length, are refused (exit status 1).
void model_v3_inference(const korvel_v3_model &model, korvel_v3_segment_buffers &buffers,
                        korvelcore::stft_buffers &stft, progress_callback callback, float progress,
                        float share);

} // namespace korvelcore_v3

#endif
