/*
 * Sizes every weight tensor of the v3 network, which stacks encoders 4 and 5 and decoders 0 and 1
 * beyond the level 0..3 layers. Level 0..3 residual branches narrow to C/4 channels. Encoders 4
 * and 5 hold one set per index e, at 768 and 1536 channels. Their residual sub-layers run a
 * two-layer bidirectional LSTM and local attention at a quarter of that width. Decoders 0 and 1
 * mirror those two encoders.
 */
#include "model/korvel_v3_model.hpp"

namespace korvelcore_v3 {

korvel_v3_model::korvel_v3_model() {
    const int C[4] = {48, 96, 192, 384};
    for (int b = 0; b < 2; ++b)
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 2; ++j) {
                const int c = C[k];
                // c/4 is 12 at level 0 and 96 at level 3; conv2 widens back to 2c.
                dconv_conv1_weight[b][k][j].resize(c / 4, c, 3);
                dconv_conv1_bias[b][k][j].resize(c / 4);
                dconv_norm1_weight[b][k][j].resize(c / 4);
                dconv_norm1_bias[b][k][j].resize(c / 4);
                dconv_conv2_weight[b][k][j].resize(2 * c, c / 4, 1);
                dconv_conv2_bias[b][k][j].resize(2 * c);
                dconv_norm2_weight[b][k][j].resize(2 * c);
                dconv_norm2_bias[b][k][j].resize(2 * c);
                dconv_scale[b][k][j].resize(c);
            }

    // Encoder 4 lifts 384 to 768 channels (tencoder_4 with a length-8 kernel, encoder_4 with an
    // 8x1 kernel, both sharing encoder_4_5 index 0 after the conv). Encoder 5 takes 768 to 1536
    // with a length-4 kernel.
    tencoder_4_conv_weight.resize(768, 384, 8);
    tencoder_4_conv_bias.resize(768);
    encoder_4_conv_weight.resize(768, 384, 8, 1);
    encoder_5_conv_weight.resize(1536, 768, 4);
    for (int e = 0; e < 2; ++e) {
        const int c = e == 0 ? 768 : 1536;
        // h = c/4 is 192 or 384; local_attention accepts only these two channel counts.
        const int h = c / 4;
        encoder_4_5_conv_bias[e].resize(c);
        encoder_4_5_norm1_weight[e].resize(c);
        encoder_4_5_norm1_bias[e].resize(c);
        encoder_4_5_rewrite_weight[e].resize(2 * c, c, 1);
        encoder_4_5_rewrite_bias[e].resize(2 * c);
        encoder_4_5_norm2_weight[e].resize(2 * c);
        encoder_4_5_norm2_bias[e].resize(2 * c);
        for (int j = 0; j < 2; ++j) {
            encoder_4_5_dconv_conv1_weight[e][j].resize(h, c, 3);
            encoder_4_5_dconv_conv1_bias[e][j].resize(h);
            encoder_4_5_dconv_norm1_weight[e][j].resize(h);
            encoder_4_5_dconv_norm1_bias[e][j].resize(h);
            for (int n = 0; n < 2; ++n)
                for (int d = 0; d < 2; ++d) {
                    // LSTM layer 0 reads h features and layer 1 the 2h forward|reverse
                    // concatenation. Biases are 4h x 1 columns, so they add directly to one step's
                    // gate column.
                    encoder_4_5_dconv_lstm_weight_ih[e][j][n][d].resize(4 * h, n == 0 ? h : 2 * h);
                    encoder_4_5_dconv_lstm_bias_ih[e][j][n][d].resize(4 * h, 1);
                    encoder_4_5_dconv_lstm_weight_hh[e][j][n][d].resize(4 * h, h);
                    encoder_4_5_dconv_lstm_bias_hh[e][j][n][d].resize(4 * h, 1);
                }
            // The linear weight maps the 2h LSTM output back to h channels.
            encoder_4_5_dconv_linear_weight[e][j].resize(h, 2 * h);
            encoder_4_5_dconv_linear_bias[e][j].resize(h);
            encoder_4_5_dconv_content_weight[e][j].resize(h, h, 1);
            encoder_4_5_dconv_content_bias[e][j].resize(h);
            encoder_4_5_dconv_query_weight[e][j].resize(h, h, 1);
            encoder_4_5_dconv_query_bias[e][j].resize(h);
            encoder_4_5_dconv_key_weight[e][j].resize(h, h, 1);
            encoder_4_5_dconv_key_bias[e][j].resize(h);
            // The decay query has 16 outputs for either c, matching the (16, C, 1) weight that
            // local_attention expects.
            encoder_4_5_dconv_query_decay_weight[e][j].resize(16, h, 1);
            encoder_4_5_dconv_query_decay_bias[e][j].resize(16);
            encoder_4_5_dconv_proj_weight[e][j].resize(h, h, 1);
            encoder_4_5_dconv_proj_bias[e][j].resize(h);
            encoder_4_5_dconv_conv2_weight[e][j].resize(2 * c, h, 1);
            encoder_4_5_dconv_conv2_bias[e][j].resize(2 * c);
            encoder_4_5_dconv_norm2_weight[e][j].resize(2 * c);
            encoder_4_5_dconv_norm2_bias[e][j].resize(2 * c);
            encoder_4_5_dconv_scale[e][j].resize(c);
        }
    }

    for (int n = 0; n < 4; ++n) {
        const int c = C[3 - n];
        // Same decoder layout as the four- and six-source model: decoder n works at level 3 - n,
        // and the last emits 16 and 8 channels.
        const int out = n == 3 ? 16 : c / 2;
        const int tout = n == 3 ? 8 : c / 2;
        decoder_conv_tr_weight[n].resize(c, out, 8, 1);
        tdecoder_conv_tr_weight[n].resize(c, tout, 8);
        decoder_conv_tr_bias[n].resize(out);
        tdecoder_conv_tr_bias[n].resize(tout);
        decoder_rewrite_weight[n].resize(2 * c, c, 3, 3);
        tdecoder_rewrite_weight[n].resize(2 * c, c, 3);
        decoder_rewrite_bias[n].resize(2 * c);
        tdecoder_rewrite_bias[n].resize(2 * c);
    }

    // Decoder 0 mirrors encoder 5 (1536 to 768, length-4 kernel) and decoder 1 mirrors encoder 4
    // (768 to 384, 8x1 kernel). Their rewrites double their inputs, to 3072 and 1536.
    decoder_0_conv_tr_weight.resize(1536, 768, 4);
    decoder_1_conv_tr_weight.resize(768, 384, 8, 1);
    decoder_0_rewrite_weight.resize(3072, 1536, 3);
    decoder_1_rewrite_weight.resize(1536, 768, 3, 3);
    for (int n = 0; n < 2; ++n) {
        // c is the decoder's output width. The rewrite bias and norm1 span 4c (3072 for c = 768,
        // 1536 for c = 384), the rewrite's output; norm2 and the transposed-convolution bias span
        // c.
        const int c = n == 0 ? 768 : 384;
        decoder_0_1_conv_tr_bias[n].resize(c);
        decoder_0_1_norm2_weight[n].resize(c);
        decoder_0_1_norm2_bias[n].resize(c);
        decoder_0_1_rewrite_bias[n].resize(4 * c);
        decoder_0_1_norm1_weight[n].resize(4 * c);
        decoder_0_1_norm1_bias[n].resize(4 * c);
    }
    // tdecoder_0 is a single 768-to-384 transposed convolution with its own norm2; no rewrite is
    // sized for it.
    tdecoder_0_conv_tr_weight.resize(768, 384, 8);
    tdecoder_0_conv_tr_bias.resize(384);
    tdecoder_0_norm2_weight.resize(384);
    tdecoder_0_norm2_bias.resize(384);

    freq_emb_embedding_weight.resize(512, 48);
}

} // namespace korvelcore_v3
