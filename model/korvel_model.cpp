/*
 * Sizes every weight tensor of the four- and six-source network and of its cross-domain
 * transformer, so each tensor has its shape before any value is written. Both transformer classes
 * build on crosstransformer_base, which takes the model width d, the in-projection width d3 and
 * the feed-forward width ff. The four-source variant adds 1x1 convolutions between the
 * bottleneck's 384 channels and its 512. korvel_model holds its transformer through a pointer to
 * the base.
 */
#include "model/korvel_model.hpp"

namespace korvelcore {

// Both subclasses pass d3 = 3d: 1536 for d = 512 and 1152 for d = 384.
crosstransformer_base::crosstransformer_base(int d, int d3, int ff) {
    for (auto *t : {&norm_in_weight, &norm_in_bias, &norm_in_t_weight, &norm_in_t_bias})
        t->resize(d);
    // Six self-attention layers, each with two norms, an output norm and two per-channel scales of
    // width d.
    for (int i = 0; i < 6; ++i) {
        self_attn_in_proj_weight[i].resize(d3, d);
        self_attn_in_proj_bias[i].resize(d3);
        self_attn_out_proj_weight[i].resize(d, d);
        self_attn_out_proj_bias[i].resize(d);
        self_linear1_weight[i].resize(ff, d);
        self_linear1_bias[i].resize(ff);
        self_linear2_weight[i].resize(d, ff);
        self_linear2_bias[i].resize(d);
        for (auto *t : {&self_norm1_weight[i], &self_norm1_bias[i], &self_norm2_weight[i],
                        &self_norm2_bias[i], &self_norm_out_weight[i], &self_norm_out_bias[i]})
            t->resize(d);
        self_gamma_1_scale[i].resize(d);
        self_gamma_2_scale[i].resize(d);
    }
    // The four cross-attention layers carry a third norm that the self-attention layers lack.
    for (int i = 0; i < 4; ++i) {
        cross_attn_in_proj_weight[i].resize(d3, d);
        cross_attn_in_proj_bias[i].resize(d3);
        cross_attn_out_proj_weight[i].resize(d, d);
        cross_attn_out_proj_bias[i].resize(d);
        cross_linear1_weight[i].resize(ff, d);
        cross_linear1_bias[i].resize(ff);
        cross_linear2_weight[i].resize(d, ff);
        cross_linear2_bias[i].resize(d);
        for (auto *t : {&cross_norm1_weight[i], &cross_norm1_bias[i], &cross_norm2_weight[i],
                        &cross_norm2_bias[i], &cross_norm3_weight[i], &cross_norm3_bias[i],
                        &cross_norm_out_weight[i], &cross_norm_out_bias[i]})
            t->resize(d);
        cross_gamma_1_scale[i].resize(d);
        cross_gamma_2_scale[i].resize(d);
    }
}

crosstransformer_base::~crosstransformer_base() = default;

// Width 512 with feed-forward width 2048. The samplers are 1x1 convolutions between 384 and 512
// channels, one pair without and one with the _t suffix.
korvel_crosstransformer_4s::korvel_crosstransformer_4s() : crosstransformer_base(512, 1536, 2048) {
    channel_upsampler_weight.resize(512, 384, 1);
    channel_upsampler_bias.resize(512);
    channel_downsampler_weight.resize(384, 512, 1);
    channel_downsampler_bias.resize(384);
    channel_upsampler_t_weight.resize(512, 384, 1);
    channel_upsampler_t_bias.resize(512);
    channel_downsampler_t_weight.resize(384, 512, 1);
    channel_downsampler_t_bias.resize(384);
}

korvel_crosstransformer_4s::~korvel_crosstransformer_4s() = default;

// Works at 384 channels directly, so it adds no samplers.
korvel_crosstransformer_6s::korvel_crosstransformer_6s() : crosstransformer_base(384, 1152, 1536) {}

korvel_crosstransformer_6s::~korvel_crosstransformer_6s() = default;

korvel_model::korvel_model() {
    const int C[4] = {48, 96, 192, 384};
    for (int i = 0; i < 4; ++i) {
        // Decoder i works at level 3 - i; the last one emits four-source outputs until the
        // loader says otherwise.
        const int cd = C[3 - i];
        // Earlier decoders halve their channels, e.g. decoder 1 at 192 emits 96. The last (48
        // channels) emits 16 in decoder and 8 in tdecoder.
        const int out = i == 3 ? 16 : cd / 2;
        const int tout = i == 3 ? 8 : cd / 2;
        decoder_conv_tr_weight[i].resize(cd, out, 8, 1);
        decoder_conv_tr_bias[i].resize(out);
        // decoder rewrites use a 3x3 kernel and tdecoder rewrites a width-3 kernel; both double
        // the channels.
        decoder_rewrite_weight[i].resize(2 * cd, cd, 3, 3);
        decoder_rewrite_bias[i].resize(2 * cd);
        tdecoder_conv_tr_weight[i].resize(cd, tout, 8);
        tdecoder_conv_tr_bias[i].resize(tout);
        tdecoder_rewrite_weight[i].resize(2 * cd, cd, 3);
        tdecoder_rewrite_bias[i].resize(2 * cd);
    }
    for (int b = 0; b < 2; ++b)
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 4; ++k)
                for (int j = 0; j < 2; ++j) {
                    // Each residual branch narrows to C_k/8 channels (6 at level 0, 48 at level 3)
                    // and conv2 widens back to 2 C_k.
                    const int c = C[k];
                    dconv_conv1_weight[b][s][k][j].resize(c / 8, c, 3);
                    dconv_conv1_bias[b][s][k][j].resize(c / 8);
                    dconv_norm1_weight[b][s][k][j].resize(c / 8);
                    dconv_norm1_bias[b][s][k][j].resize(c / 8);
                    dconv_conv2_weight[b][s][k][j].resize(2 * c, c / 8, 1);
                    dconv_conv2_bias[b][s][k][j].resize(2 * c);
                    dconv_norm2_weight[b][s][k][j].resize(2 * c);
                    dconv_norm2_bias[b][s][k][j].resize(2 * c);
                    dconv_scale[b][s][k][j].resize(c);
                }
    // 512 rows of 48 values; 48 equals C_0.
    freq_emb_embedding_weight.resize(512, 48);
}

korvel_model::~korvel_model() {
    // The transformer goes first, through its virtual destructor.
    crosstransformer.reset();
}

} // namespace korvelcore
