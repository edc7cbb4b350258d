/*
 * Checks the state of a freshly made korvel_v3_segment_buffers. The LSTM state must start all zero
 * at its per-encoder shapes. The decay tables must follow their closed-form values. The segment
 * and activation buffers must have the expected extents, including the padding arithmetic.
 */
#include <gtest/gtest.h>

#include "inference/korvel_v3_segment_buffers.hpp"

#include <memory>

using korvelcore_v3::korvel_v3_segment_buffers;

TEST(V3SegmentBuffers, LstmStateIsZeroAtItsShapes) {
    auto b = std::make_unique<korvel_v3_segment_buffers>();
    for (int e = 0; e < 2; ++e) {
        // Index e=0 has 336 time steps with hidden size 192. Index e=1 halves the time steps to
        // 168 and doubles the hidden size to 384.
        const int T = e == 0 ? 336 : 168, H = e == 0 ? 192 : 384;
        for (int s = 0; s < 2; ++s)
            for (int l = 0; l < 2; ++l) {
                for (int d = 0; d < 2; ++d) {
                    const auto &o = b->lstm_output_per_direction[e][s][l][d];
                    EXPECT_EQ(o.rows(), T);
                    EXPECT_EQ(o.cols(), H);
                    // isZero(0) uses a tolerance of zero, so every entry must be exactly 0.
                    EXPECT_TRUE(o.isZero(0));
                    for (const auto *m : {&b->lstm_hidden[e][s][l][d], &b->lstm_cell[e][s][l][d]}) {
                        EXPECT_EQ(m->rows(), H);
                        EXPECT_EQ(m->cols(), 1);
                        EXPECT_TRUE(m->isZero(0));
                    }
                }
                EXPECT_EQ(b->lstm_output[e][s][l].rows(), T);
                // The joined output is twice the hidden width. For e=1 that is 2*384 = 768, which
                // the checks after the loop confirm.
                EXPECT_EQ(b->lstm_output[e][s][l].cols(), 2 * H);
                EXPECT_TRUE(b->lstm_output[e][s][l].isZero(0));
            }
    }
    EXPECT_EQ(b->lstm_output[1][0][0].rows(), 168);
    EXPECT_EQ(b->lstm_output[1][0][0].cols(), 768);
}

TEST(V3SegmentBuffers, DecayTables) {
    auto b = std::make_unique<korvel_v3_segment_buffers>();
    EXPECT_EQ(b->decay_kernel.dimension(0), 4);
    EXPECT_EQ(b->decay_kernel.dimension(1), 336);
    EXPECT_EQ(b->decay_kernel(0, 1), -0.5f);
    EXPECT_EQ(b->decay_kernel(1, 10), -10.0f);
    EXPECT_EQ(b->decay_kernel(3, 335), -670.0f);
    for (int f = 0; f < 4; ++f) {
        EXPECT_EQ(b->decay_kernel(f, 0), 0.0f);
        // The kernel is -(f+1)*t/2. For f=3 and t=335 that gives -4*335/2 = -670, matching the
        // spot check above. Column 0 is 0 for every row.
        for (int t = 0; t < 336; ++t) EXPECT_EQ(b->decay_kernel(f, t), -(f + 1) * t / 2.0f);
    }
    // For these pairs, decay_delta(a, b) equals a - b.
    EXPECT_EQ(b->decay_delta(0, 5), -5);
    EXPECT_EQ(b->decay_delta(5, 0), 5);
}

TEST(V3SegmentBuffers, SegmentShapes) {
    auto b = std::make_unique<korvel_v3_segment_buffers>();
    EXPECT_EQ(b->segment_samples, 343980);
    EXPECT_EQ(b->pad, 1536);
    EXPECT_EQ(b->pad_end, 1620);
    // The padded length is segment_samples + pad + pad_end: 343980 + 1536 + 1620 = 347136.
    EXPECT_EQ(b->padded_segment_samples, 347136);
    EXPECT_EQ(b->mix.cols(), 343980);
    EXPECT_EQ(b->targets_out.dimension(0), 4);
    EXPECT_EQ(b->x_out.dimension(0), 16);
    EXPECT_EQ(b->xt_out.dimension(1), 8);
    EXPECT_EQ(b->x_4.dimension(0), 768);
    EXPECT_EQ(b->x_shared_5.dimension(2), 168);
    EXPECT_EQ(b->xt_4.dimension(1), 768);
    // Each saved buffer must match the shape of the activation buffer it mirrors.
    EXPECT_EQ(b->saved_4.dimensions(), b->x_4.dimensions());
    EXPECT_EQ(b->savedt_3.dimensions(), b->xt_3.dimensions());
}
