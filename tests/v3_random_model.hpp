/*
 * Both the tensor-counting test and randomise depend on for_each_tensor reaching every model
 * member. Adding or dropping a member from its list changes the totals that test_v3_model.cpp
 * expects. visit unwraps nested C arrays by recursion and hands each innermost element to the
 * callback. first_extent gives a leading extent for Eigen tensors, matrices and vectors alike, so
 * randomise can derive fan-in with one expression.
 */
#ifndef KORVEL_TESTS_V3_RANDOM_MODEL_HPP
#define KORVEL_TESTS_V3_RANDOM_MODEL_HPP

// Walks every weight of a third-generation model, and fills a model with random weights of a
// size that keeps the activations of a forward pass in a sane range.

#include "model/korvel_v3_model.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace v3_testing {

// For T(&)[N] the array overload is more specialised, so it is chosen and recurses until it
// reaches an element that is not an array. A [2][3][4] member therefore produces 24 callback
// calls.
template <typename F> struct visit {
    F &f;
    template <typename T> void operator()(T &t) const { f(t); }
    template <typename T, size_t N> void operator()(T (&a)[N]) const {
        for (auto &x : a) (*this)(x);
    }
};

// Calls f on every tensor and matrix of the model, in declaration order.
template <typename Model, typename F> void for_each_tensor(Model &m, F &&f) {
    // v is const but only stores a reference to f, so the callback can still change the tensors.
    // The built-in comma operator evaluates left to right, which fixes the visiting order.
    const visit<F> v{f};
    v(m.encoder_conv_weight), v(m.encoder_conv_bias), v(m.encoder_rewrite_weight);
    v(m.encoder_rewrite_bias), v(m.tencoder_conv_weight), v(m.tencoder_conv_bias);
    v(m.tencoder_rewrite_weight), v(m.tencoder_rewrite_bias);
    v(m.dconv_conv1_weight), v(m.dconv_conv1_bias), v(m.dconv_norm1_weight);
    v(m.dconv_norm1_bias), v(m.dconv_conv2_weight), v(m.dconv_conv2_bias);
    v(m.dconv_norm2_weight), v(m.dconv_norm2_bias), v(m.dconv_scale);
    v(m.tencoder_4_conv_weight), v(m.tencoder_4_conv_bias);
    v(m.encoder_4_conv_weight), v(m.encoder_5_conv_weight);
    v(m.encoder_4_5_conv_bias), v(m.encoder_4_5_norm1_weight), v(m.encoder_4_5_norm1_bias);
    v(m.encoder_4_5_rewrite_weight), v(m.encoder_4_5_rewrite_bias);
    v(m.encoder_4_5_norm2_weight), v(m.encoder_4_5_norm2_bias);
    v(m.encoder_4_5_dconv_conv1_weight), v(m.encoder_4_5_dconv_conv1_bias);
    v(m.encoder_4_5_dconv_norm1_weight), v(m.encoder_4_5_dconv_norm1_bias);
    v(m.encoder_4_5_dconv_lstm_weight_ih), v(m.encoder_4_5_dconv_lstm_bias_ih);
    v(m.encoder_4_5_dconv_lstm_weight_hh), v(m.encoder_4_5_dconv_lstm_bias_hh);
    v(m.encoder_4_5_dconv_linear_weight), v(m.encoder_4_5_dconv_linear_bias);
    v(m.encoder_4_5_dconv_content_weight), v(m.encoder_4_5_dconv_content_bias);
    v(m.encoder_4_5_dconv_query_weight), v(m.encoder_4_5_dconv_query_bias);
    v(m.encoder_4_5_dconv_key_weight), v(m.encoder_4_5_dconv_key_bias);
    v(m.encoder_4_5_dconv_query_decay_weight), v(m.encoder_4_5_dconv_query_decay_bias);
    v(m.encoder_4_5_dconv_proj_weight), v(m.encoder_4_5_dconv_proj_bias);
    v(m.encoder_4_5_dconv_conv2_weight), v(m.encoder_4_5_dconv_conv2_bias);
    v(m.encoder_4_5_dconv_norm2_weight), v(m.encoder_4_5_dconv_norm2_bias);
    v(m.encoder_4_5_dconv_scale);
    v(m.decoder_conv_tr_weight), v(m.tdecoder_conv_tr_weight), v(m.decoder_conv_tr_bias);
    v(m.tdecoder_conv_tr_bias), v(m.decoder_rewrite_weight), v(m.tdecoder_rewrite_weight);
    v(m.decoder_rewrite_bias), v(m.tdecoder_rewrite_bias);
    v(m.decoder_0_conv_tr_weight), v(m.decoder_1_conv_tr_weight);
    v(m.decoder_0_1_conv_tr_bias), v(m.decoder_0_1_norm2_weight), v(m.decoder_0_1_norm2_bias);
    v(m.decoder_0_rewrite_weight), v(m.decoder_1_rewrite_weight);
    v(m.decoder_0_1_rewrite_bias), v(m.decoder_0_1_norm1_weight), v(m.decoder_0_1_norm1_bias);
    v(m.tdecoder_0_conv_tr_weight), v(m.tdecoder_0_conv_tr_bias);
    v(m.tdecoder_0_norm2_weight), v(m.tdecoder_0_norm2_bias);
    v(m.freq_emb_embedding_weight);
}

template <typename T> long first_extent(const T &t) { return static_cast<long>(t.dimension(0)); }
// For MatrixXf and VectorXf, these non-template overloads win over the equally good template and
// use rows() instead.
inline long first_extent(const Eigen::MatrixXf &m) { return static_cast<long>(m.rows()); }
inline long first_extent(const Eigen::VectorXf &v) { return static_cast<long>(v.rows()); }

// Weights uniform in +-1/sqrt(fan-in) (fan-in: all but the first extent), vectors in +-0.5.
inline void randomise(korvelcore_v3::korvel_v3_model &m, unsigned seed) {
    // mt19937 is fully specified by the standard. uniform_real_distribution is not, so a seed
    // reproduces the same weights only within one standard library.
    std::mt19937 rng(seed);
    for_each_tensor(m, [&](auto &t) {
        const long n = static_cast<long>(t.size());
        // std::max guards against division by zero for an empty leading extent. In that case n is
        // 0 and nothing is written.
        const long fan_in = n / std::max(1L, first_extent(t));
        // For {96, 384, 3}, n = 110592 and fan_in = 1152, so a is about 0.0295. For a vector,
        // fan_in is 1, which selects 0.5.
        const float a = fan_in > 1 ? 1.0f / std::sqrt(static_cast<float>(fan_in)) : 0.5f;
        std::uniform_real_distribution<float> u(-a, a);
        // Writing through data() relies on contiguous storage, which Eigen dense types provide.
        for (long i = 0; i < n; ++i) t.data()[i] = u(rng);
    });
}

} // namespace v3_testing

#endif
