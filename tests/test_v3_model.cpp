/*
 * Checks the layout of a default-constructed korvel_v3_model: the shapes of chosen deep-level and
 * residual-branch weights, and the total tensor and element counts reached by
 * v3_testing::for_each_tensor.
 */
#include <gtest/gtest.h>

#include "model/korvel_v3_model.hpp"
#include "tests/v3_random_model.hpp"

#include <vector>

using korvelcore_v3::korvel_v3_model;

namespace {

// Copies the extents into a std::vector<long> so EXPECT_EQ can compare them with a brace list and
// print both sides when they differ.
template <typename T> std::vector<long> dims_of(const T &t) {
    return std::vector<long>(t.dimensions().begin(), t.dimensions().end());
}

// (tensor count, element count) over the whole model.
struct tally {
    long tensors = 0, elements = 0;
    template <typename T> void add(const T &t) {
        ++tensors;
        elements += t.size();
    }
};

tally count(const korvel_v3_model &m) {
    tally t;
    // Arrays of tensors are unrolled by the walk, so each array element counts as its own tensor.
    v3_testing::for_each_tensor(m, [&](const auto &x) { t.add(x); });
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
    // LSTM biases are stored as one-column matrices, not vectors.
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
    // Each binary16 element takes 2 bytes, and 167275664 bytes is about 159.5 MB in 1024-based
    // units, which is the size the test name refers to.
    EXPECT_EQ(t.elements * 2, 167275664L); // binary16 payload
}
