#include <gtest/gtest.h>

#include "model/korvel_v3_model.hpp"

#include <array>
#include <vector>

using korvelcore_v3::korvel_v3_model;

namespace {

template <typename T> std::vector<long> dims_of(const T &t) {
    return std::vector<long>(t.dimensions().begin(), t.dimensions().end());
}

// Every member in one walk: (tensor count, element count).
struct tally {
    long tensors = 0, elements = 0;
    template <typename T> void add(const T &t) {
        ++tensors;
        elements += t.size();
    }
    template <typename T, size_t N> void add(const T (&a)[N]) {
        for (const auto &x : a) add(x);
    }
};

tally count(const korvel_v3_model &m) {
    tally t;
    t.add(m.encoder_conv_weight), t.add(m.encoder_conv_bias), t.add(m.encoder_rewrite_weight);
    t.add(m.encoder_rewrite_bias), t.add(m.tencoder_conv_weight), t.add(m.tencoder_conv_bias);
    t.add(m.tencoder_rewrite_weight), t.add(m.tencoder_rewrite_bias);
    t.add(m.dconv_conv1_weight), t.add(m.dconv_conv1_bias), t.add(m.dconv_norm1_weight);
    t.add(m.dconv_norm1_bias), t.add(m.dconv_conv2_weight), t.add(m.dconv_conv2_bias);
    t.add(m.dconv_norm2_weight), t.add(m.dconv_norm2_bias), t.add(m.dconv_scale);
    t.add(m.tencoder_4_conv_weight), t.add(m.tencoder_4_conv_bias);
    t.add(m.encoder_4_conv_weight), t.add(m.encoder_5_conv_weight);
    t.add(m.encoder_4_5_conv_bias), t.add(m.encoder_4_5_norm1_weight), t.add(m.encoder_4_5_norm1_bias);
    t.add(m.encoder_4_5_rewrite_weight), t.add(m.encoder_4_5_rewrite_bias);
    t.add(m.encoder_4_5_norm2_weight), t.add(m.encoder_4_5_norm2_bias);
    t.add(m.encoder_4_5_dconv_conv1_weight), t.add(m.encoder_4_5_dconv_conv1_bias);
    t.add(m.encoder_4_5_dconv_norm1_weight), t.add(m.encoder_4_5_dconv_norm1_bias);
    t.add(m.encoder_4_5_dconv_lstm_weight_ih), t.add(m.encoder_4_5_dconv_lstm_bias_ih);
    t.add(m.encoder_4_5_dconv_lstm_weight_hh), t.add(m.encoder_4_5_dconv_lstm_bias_hh);
    t.add(m.encoder_4_5_dconv_linear_weight), t.add(m.encoder_4_5_dconv_linear_bias);
    t.add(m.encoder_4_5_dconv_content_weight), t.add(m.encoder_4_5_dconv_content_bias);
    t.add(m.encoder_4_5_dconv_query_weight), t.add(m.encoder_4_5_dconv_query_bias);
    t.add(m.encoder_4_5_dconv_key_weight), t.add(m.encoder_4_5_dconv_key_bias);
    t.add(m.encoder_4_5_dconv_query_decay_weight), t.add(m.encoder_4_5_dconv_query_decay_bias);
    t.add(m.encoder_4_5_dconv_proj_weight), t.add(m.encoder_4_5_dconv_proj_bias);
    t.add(m.encoder_4_5_dconv_conv2_weight), t.add(m.encoder_4_5_dconv_conv2_bias);
    t.add(m.encoder_4_5_dconv_norm2_weight), t.add(m.encoder_4_5_dconv_norm2_bias);
    t.add(m.encoder_4_5_dconv_scale);
    t.add(m.decoder_conv_tr_weight), t.add(m.tdecoder_conv_tr_weight), t.add(m.decoder_conv_tr_bias);
    t.add(m.tdecoder_conv_tr_bias), t.add(m.decoder_rewrite_weight), t.add(m.tdecoder_rewrite_weight);
    t.add(m.decoder_rewrite_bias), t.add(m.tdecoder_rewrite_bias);
    t.add(m.decoder_0_conv_tr_weight), t.add(m.decoder_1_conv_tr_weight);
    t.add(m.decoder_0_1_conv_tr_bias), t.add(m.decoder_0_1_norm2_weight), t.add(m.decoder_0_1_norm2_bias);
    t.add(m.decoder_0_rewrite_weight), t.add(m.decoder_1_rewrite_weight);
    t.add(m.decoder_0_1_rewrite_bias), t.add(m.decoder_0_1_norm1_weight), t.add(m.decoder_0_1_norm1_bias);
    t.add(m.tdecoder_0_conv_tr_weight), t.add(m.tdecoder_0_conv_tr_bias);
    t.add(m.tdecoder_0_norm2_weight), t.add(m.tdecoder_0_norm2_bias);
    t.add(m.freq_emb_embedding_weight);
    return t;
}

} // namespace

TEST(V3Model, DeepLevelShapes) {
    korvel_v3_model m;
    EXPECT_EQ(dims_of(m.encoder_4_conv_weight), (std::vector<long>{768, 384, 8, 1}));
    EXPECT_EQ(dims_of(m.encoder_5_conv_weight), (std::vector<long>{1536, 768, 4}));
    // Encoder 5, sub-layer 0, LSTM layer 1, forward.
    EXPECT_EQ(m.encoder_4_5_dconv_lstm_weight_ih[1][0][1][0].rows(), 1536);
    EXPECT_EQ(m.encoder_4_5_dconv_lstm_weight_ih[1][0][1][0].cols(), 768);
    EXPECT_EQ(m.encoder_4_5_dconv_lstm_bias_ih[0][0][0][0].rows(), 768);
    EXPECT_EQ(m.encoder_4_5_dconv_lstm_bias_ih[0][0][0][0].cols(), 1);
    EXPECT_EQ(dims_of(m.tdecoder_conv_tr_weight[3]), (std::vector<long>{48, 8, 8}));
    EXPECT_EQ(dims_of(m.decoder_conv_tr_weight[3]), (std::vector<long>{48, 16, 8, 1}));
}

TEST(V3Model, ResidualBranchNarrowsByFour) {
    korvel_v3_model m;
    // Time branch, level 3, sub-layer 1.
    EXPECT_EQ(dims_of(m.dconv_conv1_weight[1][3][1]), (std::vector<long>{96, 384, 3}));
    EXPECT_EQ(dims_of(m.dconv_conv2_weight[0][0][0]), (std::vector<long>{96, 12, 1}));
}

TEST(V3Model, HoldsThe395TensorsOfAComplete159MBFile) {
    korvel_v3_model m;
    const tally t = count(m);
    EXPECT_EQ(t.tensors, 395);
    EXPECT_EQ(t.elements * 2, 167275664L); // binary16 payload
}
