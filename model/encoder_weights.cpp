#include "model/encoder_weights.hpp"

namespace korvelcore {

// Sizes the level 0..3 encoder weights of both branches. Channels double per level from 48, and
// level 0 takes 4 input channels in encoder and 2 in tencoder.
encoder_weights::encoder_weights() {
    const int C[4] = {48, 96, 192, 384};
    for (int i = 0; i < 4; ++i) {
        const int c = C[i];
        encoder_conv_weight[i].resize(c, i == 0 ? 4 : C[i - 1], 8);
        encoder_conv_bias[i].resize(c);
        encoder_rewrite_weight[i].resize(2 * c, c, 1);
        encoder_rewrite_bias[i].resize(2 * c);
        tencoder_conv_weight[i].resize(c, i == 0 ? 2 : C[i - 1], 8);
        tencoder_conv_bias[i].resize(c);
        tencoder_rewrite_weight[i].resize(2 * c, c, 1);
        tencoder_rewrite_bias[i].resize(2 * c);
    }
}

} // namespace korvelcore
