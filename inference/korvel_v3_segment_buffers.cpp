/*
 * Sets up one worker's work area for the third-generation network. The constructor sizes every
 * segment tensor once, and each skip copies the extents of the level it saves, so the forward pass
 * writes into storage already at its final shape.
 */
#include "inference/korvel_v3_segment_buffers.hpp"

namespace korvelcore_v3 {

korvel_v3_segment_buffers::korvel_v3_segment_buffers()
    : segment_samples(343980), nb_frames(336), pad(1536), pad_end(1620),
      padded_segment_samples(347136), nb_stft_frames(336), nb_stft_bins(2049) {
    mix.resize(2, segment_samples);
    targets_out.resize(4, 2, segment_samples);
    padded_mix.resize(2, padded_segment_samples);
    z.resize(2, nb_stft_bins, 336);
    x.resize(4, 2048, 336);
    x_out.resize(16, 2048, 336);
    x_0.resize(48, 512, 336);
    x_1.resize(96, 128, 336);
    x_2.resize(192, 32, 336);
    x_3.resize(384, 8, 336);
    x_4.resize(768, 1, 336);
    x_shared_5.resize(1, 1536, 168);
    xt.resize(1, 2, segment_samples);
    xt_out.resize(1, 8, segment_samples);
    xt_0.resize(1, 48, 85995);
    xt_1.resize(1, 96, 21499);
    xt_2.resize(1, 192, 5375);
    xt_3.resize(1, 384, 1344);
    xt_4.resize(1, 768, 336);
    // Each skip takes its extents from the level tensor resized just above, so it cannot drift
    // from its level's shape.
    saved_0.resize(x_0.dimensions());
    saved_1.resize(x_1.dimensions());
    saved_2.resize(x_2.dimensions());
    saved_3.resize(x_3.dimensions());
    saved_4.resize(x_4.dimensions());
    savedt_0.resize(xt_0.dimensions());
    savedt_1.resize(xt_1.dimensions());
    savedt_2.resize(xt_2.dimensions());
    savedt_3.resize(xt_3.dimensions());
}

} // namespace korvelcore_v3
