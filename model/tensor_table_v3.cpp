/*
 * Lists every tensor record of a third-generation model as a name, a pointer into the model and a
 * value_kind, in file order. One add lambda appends entries. The encoders_0_3 lambda serves both
 * the frequency and time branches, which share dconv arrays indexed by branch. Layers whose
 * weights are separate members (encoder 4 and 5 conv, decoder 0 and 1 conv_tr and rewrite) are
 * picked by if on the loop counter, while their biases and norms sit in two-element arrays indexed
 * by it. Nothing needs preparing first, and the pointers stay valid while the model lives.
 */
#include "model/korvel_v3_model.hpp"
#include "model/tensor_table.hpp"

namespace korvelcore {

std::vector<tensor_entry> korvel_v3_tensor_table(korvelcore_v3::korvel_v3_model &m) {
    using K = value_kind;
    std::vector<tensor_entry> t;
    // The order of add calls is the file's record order; reordering them makes records fill the
    // wrong members.
    auto add = [&t](std::string name, tensor_target target, K kind) {
        t.push_back({std::move(name), target, kind});
    };

    // Encoders 0 to 3 of one branch, with their residual branches at [branch][i][j].
    auto encoders_0_3 = [&](const char *prefix, int branch, Tensor<float, 3> *conv_weight,
                            Tensor<float, 1> *conv_bias, Tensor<float, 3> *rewrite_weight,
                            Tensor<float, 1> *rewrite_bias) {
        // For example branch 1, i = 2, j = 1 maps "tencoder.2.dconv.layers.1.3.weight" to
        // dconv_conv2_weight[1][2][1].
        for (int i = 0; i < 4; ++i) {
            const std::string p = prefix + std::to_string(i);
            // conv_weight and the other pointer parameters address the first of four consecutive
            // members, so i must stay below 4.
            add(p + ".conv.weight", &conv_weight[i], K::weight);
            add(p + ".conv.bias", &conv_bias[i], K::bias);
            add(p + ".rewrite.weight", &rewrite_weight[i], K::weight);
            add(p + ".rewrite.bias", &rewrite_bias[i], K::bias);
            for (int j = 0; j < 2; ++j) {
                const std::string q = p + ".dconv.layers." + std::to_string(j);
                add(q + ".0.weight", &m.dconv_conv1_weight[branch][i][j], K::weight);
                add(q + ".0.bias", &m.dconv_conv1_bias[branch][i][j], K::bias);
                add(q + ".1.weight", &m.dconv_norm1_weight[branch][i][j], K::norm_weight);
                add(q + ".1.bias", &m.dconv_norm1_bias[branch][i][j], K::norm_bias);
                add(q + ".3.weight", &m.dconv_conv2_weight[branch][i][j], K::weight);
                add(q + ".3.bias", &m.dconv_conv2_bias[branch][i][j], K::bias);
                add(q + ".4.weight", &m.dconv_norm2_weight[branch][i][j], K::norm_weight);
                add(q + ".4.bias", &m.dconv_norm2_bias[branch][i][j], K::norm_bias);
                add(q + ".6.scale", &m.dconv_scale[branch][i][j], K::scale);
            }
        }
    };

    // Group 1: frequency encoders 0 to 3.
    encoders_0_3("encoder.", 0, m.encoder_conv_weight, m.encoder_conv_bias,
                 m.encoder_rewrite_weight, m.encoder_rewrite_bias);

    // Group 2: encoder 4 (e = 0) and the shared encoder 5 (e = 1) with their deep branches.
    for (int e = 0; e < 2; ++e) {
        const std::string p = "encoder." + std::to_string(4 + e);
        // Only the conv weight is chosen by e, because the two are separate members; every other
        // tensor of encoders 4 and 5 is indexed by e.
        if (e == 0)
            add(p + ".conv.weight", &m.encoder_4_conv_weight, K::weight);
        else
            add(p + ".conv.weight", &m.encoder_5_conv_weight, K::weight);
        add(p + ".conv.bias", &m.encoder_4_5_conv_bias[e], K::bias);
        add(p + ".norm1.weight", &m.encoder_4_5_norm1_weight[e], K::norm_weight);
        add(p + ".norm1.bias", &m.encoder_4_5_norm1_bias[e], K::norm_bias);
        add(p + ".rewrite.weight", &m.encoder_4_5_rewrite_weight[e], K::weight);
        add(p + ".rewrite.bias", &m.encoder_4_5_rewrite_bias[e], K::bias);
        add(p + ".norm2.weight", &m.encoder_4_5_norm2_weight[e], K::norm_weight);
        add(p + ".norm2.bias", &m.encoder_4_5_norm2_bias[e], K::norm_bias);
        for (int j = 0; j < 2; ++j) {
            const std::string q = p + ".dconv.layers." + std::to_string(j);
            add(q + ".0.weight", &m.encoder_4_5_dconv_conv1_weight[e][j], K::weight);
            add(q + ".0.bias", &m.encoder_4_5_dconv_conv1_bias[e][j], K::bias);
            add(q + ".1.weight", &m.encoder_4_5_dconv_norm1_weight[e][j], K::norm_weight);
            add(q + ".1.bias", &m.encoder_4_5_dconv_norm1_bias[e][j], K::norm_bias);
            for (int n = 0; n < 2; ++n)
                for (int d = 0; d < 2; ++d) {
                    // n = 0, d = 0 gives "_l0" and n = 1, d = 1 gives "_l1_reverse": two layers in
                    // two directions, so 16 LSTM entries per residual layer.
                    const std::string l = "_l" + std::to_string(n) + (d ? "_reverse" : "");
                    add(q + ".3.lstm.weight_ih" + l, &m.encoder_4_5_dconv_lstm_weight_ih[e][j][n][d], K::lstm);
                    add(q + ".3.lstm.weight_hh" + l, &m.encoder_4_5_dconv_lstm_weight_hh[e][j][n][d], K::lstm);
                    add(q + ".3.lstm.bias_ih" + l, &m.encoder_4_5_dconv_lstm_bias_ih[e][j][n][d], K::lstm);
                    add(q + ".3.lstm.bias_hh" + l, &m.encoder_4_5_dconv_lstm_bias_hh[e][j][n][d], K::lstm);
                }
            add(q + ".3.linear.weight", &m.encoder_4_5_dconv_linear_weight[e][j], K::weight);
            add(q + ".3.linear.bias", &m.encoder_4_5_dconv_linear_bias[e][j], K::bias);
            add(q + ".4.content.weight", &m.encoder_4_5_dconv_content_weight[e][j], K::weight);
            add(q + ".4.content.bias", &m.encoder_4_5_dconv_content_bias[e][j], K::bias);
            add(q + ".4.query.weight", &m.encoder_4_5_dconv_query_weight[e][j], K::weight);
            add(q + ".4.query.bias", &m.encoder_4_5_dconv_query_bias[e][j], K::bias);
            add(q + ".4.key.weight", &m.encoder_4_5_dconv_key_weight[e][j], K::weight);
            add(q + ".4.key.bias", &m.encoder_4_5_dconv_key_bias[e][j], K::bias);
            add(q + ".4.query_decay.weight", &m.encoder_4_5_dconv_query_decay_weight[e][j], K::weight);
            add(q + ".4.query_decay.bias", &m.encoder_4_5_dconv_query_decay_bias[e][j], K::bias);
            add(q + ".4.proj.weight", &m.encoder_4_5_dconv_proj_weight[e][j], K::weight);
            add(q + ".4.proj.bias", &m.encoder_4_5_dconv_proj_bias[e][j], K::bias);
            add(q + ".5.weight", &m.encoder_4_5_dconv_conv2_weight[e][j], K::weight);
            add(q + ".5.bias", &m.encoder_4_5_dconv_conv2_bias[e][j], K::bias);
            add(q + ".6.weight", &m.encoder_4_5_dconv_norm2_weight[e][j], K::norm_weight);
            add(q + ".6.bias", &m.encoder_4_5_dconv_norm2_bias[e][j], K::norm_bias);
            // Each residual layer adds 37 entries and each encoder 7 + 2 × 37 = 81, so this group
            // gives 162.
            add(q + ".8.scale", &m.encoder_4_5_dconv_scale[e][j], K::scale);
        }
    }

    // Group 3: time encoders 0 to 3.
    encoders_0_3("tencoder.", 1, m.tencoder_conv_weight, m.tencoder_conv_bias,
                 m.tencoder_rewrite_weight, m.tencoder_rewrite_bias);

    // Group 4: time encoder 4.
    add("tencoder.4.conv.weight", &m.tencoder_4_conv_weight, K::weight);
    // Time encoder 4 carries only a convolution and bias, with no rewrite or residual branch.
    add("tencoder.4.conv.bias", &m.tencoder_4_conv_bias, K::bias);

    // Group 5: the shared decoder 0, frequency decoder 1 and time decoder 0.
    for (int n = 0; n < 2; ++n) {
        const std::string p = "decoder." + std::to_string(n);
        // n = 0 is the shared decoder 0 and n = 1 is frequency decoder 1; each contributes 8
        // entries.
        if (n == 0)
            add(p + ".conv_tr.weight", &m.decoder_0_conv_tr_weight, K::weight_tr);
        else
            add(p + ".conv_tr.weight", &m.decoder_1_conv_tr_weight, K::weight_tr);
        add(p + ".conv_tr.bias", &m.decoder_0_1_conv_tr_bias[n], K::bias);
        add(p + ".norm2.weight", &m.decoder_0_1_norm2_weight[n], K::norm_weight);
        add(p + ".norm2.bias", &m.decoder_0_1_norm2_bias[n], K::norm_bias);
        if (n == 0)
            add(p + ".rewrite.weight", &m.decoder_0_rewrite_weight, K::weight);
        else
            add(p + ".rewrite.weight", &m.decoder_1_rewrite_weight, K::weight);
        add(p + ".rewrite.bias", &m.decoder_0_1_rewrite_bias[n], K::bias);
        add(p + ".norm1.weight", &m.decoder_0_1_norm1_weight[n], K::norm_weight);
        add(p + ".norm1.bias", &m.decoder_0_1_norm1_bias[n], K::norm_bias);
    }
    // Time decoder 0 has a transposed convolution and norm2 but no rewrite or norm1.
    add("tdecoder.0.conv_tr.weight", &m.tdecoder_0_conv_tr_weight, K::weight_tr);
    add("tdecoder.0.conv_tr.bias", &m.tdecoder_0_conv_tr_bias, K::bias);
    add("tdecoder.0.norm2.weight", &m.tdecoder_0_norm2_weight, K::norm_weight);
    add("tdecoder.0.norm2.bias", &m.tdecoder_0_norm2_bias, K::norm_bias);

    // Group 6: frequency decoders 2 to 5 (index i - 2).
    for (int i = 2; i < 6; ++i) {
        const std::string p = "decoder." + std::to_string(i);
        // For example "decoder.5" reads into decoder_conv_tr_weight[3].
        add(p + ".conv_tr.weight", &m.decoder_conv_tr_weight[i - 2], K::weight_tr);
        add(p + ".conv_tr.bias", &m.decoder_conv_tr_bias[i - 2], K::bias);
        add(p + ".rewrite.weight", &m.decoder_rewrite_weight[i - 2], K::weight);
        add(p + ".rewrite.bias", &m.decoder_rewrite_bias[i - 2], K::bias);
    }

    // Group 7: time decoders 1 to 4 (index i - 1).
    for (int i = 1; i < 5; ++i) {
        const std::string p = "tdecoder." + std::to_string(i);
        // For example "tdecoder.4" reads into tdecoder_conv_tr_weight[3].
        add(p + ".conv_tr.weight", &m.tdecoder_conv_tr_weight[i - 1], K::weight_tr);
        add(p + ".conv_tr.bias", &m.tdecoder_conv_tr_bias[i - 1], K::bias);
        add(p + ".rewrite.weight", &m.tdecoder_rewrite_weight[i - 1], K::weight);
        add(p + ".rewrite.bias", &m.tdecoder_rewrite_bias[i - 1], K::bias);
    }

    // Group 8.
    add("freq_emb.embedding.weight", &m.freq_emb_embedding_weight, K::embedding);
    // Size: 88 + 162 + 88 + 2 + 20 + 16 + 16 + 1 = 393 entries.
    return t;
}

} // namespace korvelcore
