#ifndef KORVEL_INFERENCE_SEGMENT_SHAPES_HPP
#define KORVEL_INFERENCE_SEGMENT_SHAPES_HPP

#include "layers/dsp.hpp"
#include "conv/shape_check.hpp"

#include <string>

namespace korvelcore {

// Refuses, naming `function`, segment buffers or STFT buffers that do not fit the network's one
// segment geometry: the members that the forward passes of every generation write element by
// element, or read the segment's lengths from, at their shapes for `sources` sources, and STFT
// buffers built for the padded segment. Members that a pass assigns whole take their shapes
// there and are not checked.
template <typename SegmentBuffers>
void require_segment_shapes(const char *function, const SegmentBuffers &b, Eigen::Index sources,
                            const stft_buffers &stft) {
    constexpr Eigen::Index samples = 343980, pad = 1536, pad_end = 1620;
    constexpr Eigen::Index padded = pad + samples + pad_end; // 347136
    if (b.pad != pad)
        refuse_shape(function, "pad", std::to_string(b.pad), std::to_string(pad));
    if (b.pad_end != pad_end)
        refuse_shape(function, "pad_end", std::to_string(b.pad_end), std::to_string(pad_end));
    require_extents(function, "mix", b.mix, 2, samples);
    require_extents(function, "padded_mix", b.padded_mix, 2, padded);
    require_extents(function, "x", b.x, {4, 2048, 336});
    require_extents(function, "xt", b.xt, {1, 2, samples});
    require_extents(function, "targets_out", b.targets_out, {sources, 2, samples});
    if (stft_length(stft) != padded)
        refuse_shape(function, "STFT buffers' length", std::to_string(stft_length(stft)),
                     std::to_string(padded));
}

} // namespace korvelcore

#endif
