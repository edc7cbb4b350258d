#include "inference/encdec.hpp"

#include "conv/conv.hpp"
#include "layers/layers.hpp"
#include "conv/shape_check.hpp"

#include <Eigen/Dense>
#include <algorithm>

using Eigen::Index;
using Tensor3 = Eigen::Tensor<float, 3>;
using Tensor4 = Eigen::Tensor<float, 4>;

namespace {

// (d0, d1, d2) -> (d1, d0, d2): every d2 slice transposed. Swaps channels and frequency rows,
// so that the residual branch sees each row as a batch item convolved along the frames.
Tensor3 swap_dims01(const Tensor3 &in) {
    const Index d0 = in.dimension(0), d1 = in.dimension(1), d2 = in.dimension(2);
    Tensor3 out(d1, d0, d2);
    for (Index t = 0; t < d2; ++t) {
        Eigen::Map<const Eigen::MatrixXf> src(in.data() + t * d0 * d1, d0, d1);
        Eigen::Map<Eigen::MatrixXf> dst(out.data() + t * d0 * d1, d1, d0);
        dst = src.transpose();
    }
    return out;
}

// A one-dimensional kernel (C_out, C_in, K) as the two-dimensional (C_out, C_in, K, 1).
Tensor4 as_kernel_k_by_1(const Tensor3 &w) {
    return w.reshape(Eigen::array<Index, 4>{w.dimension(0), w.dimension(1), w.dimension(2), 1});
}

// out = frequency rows 2 .. R - 3 of y (C, R, T): the transposed convolution's two extra rows
// at each end are dropped.
void crop_rows(const Tensor3 &y, Tensor3 &out) {
    const Index c = y.dimension(0), rows = y.dimension(1), frames = y.dimension(2);
    const Index kept = rows - 4;
    out.resize(c, kept, frames);
    for (Index t = 0; t < frames; ++t) {
        const float *src = y.data() + (t * rows + 2) * c;
        std::copy(src, src + kept * c, out.data() + t * kept * c);
    }
}

// out = samples 2 .. 2 + length - 1 of y (1, C, L).
void crop_samples(const Tensor3 &y, Tensor3 &out, Index length) {
    const Index c = y.dimension(1);
    out.resize(1, c, length);
    const float *src = y.data() + 2 * c;
    std::copy(src, src + length * c, out.data());
}

// Fixed time lengths of the encoder levels for a 343980-sample segment.
constexpr int time_lengths[5] = {343980, 85995, 21499, 5375, 1344};

// (C_in, F, T) -> (C_out, F/4, T)
template <int C_in, int C_out>
void freq_encoder(const korvelcore::korvel_model &model, int i, const Tensor3 &x, Tensor3 &out) {
    using namespace korvelcore;
    // The strided convolution runs along the frequency rows with a kernel one frame wide, so
    // every frame is convolved on its own: (C_out, F/4, T).
    Tensor3 y = conv2d_fused_gelu<C_in, C_out, 8, 1, 4, 1, 2, 0, 1, 1>(
        x, as_kernel_k_by_1(model.encoder_conv_weight[i]), model.encoder_conv_bias[i]);
    // The residual branch convolves along the frames, every row on its own: (F/4, C_out, T).
    y = swap_dims01(y);
    apply_dconv(model, y, 0, 0, i, static_cast<int>(y.dimension(2)));
    y = swap_dims01(y); // (C_out, F/4, T)
    y = conv2d<C_out, 2 * C_out, 1, 1, 1, 1, 0, 0, 1, 1>(
        y, as_kernel_k_by_1(model.encoder_rewrite_weight[i]),
        model.encoder_rewrite_bias[i]); // (2 C_out, F/4, T)
    out = glu(y, 0);                    // (C_out, F/4, T)
}

// (1, C_in, L) -> (1, C_out, L/4)
template <int C_in, int C_out>
void time_encoder(const korvelcore::korvel_model &model, int i, const Tensor3 &x, Tensor3 &out) {
    using namespace korvelcore;
    Tensor3 y = conv1d_fused_gelu<C_in, C_out, 8, 4, 2, 1>(x, model.tencoder_conv_weight[i],
                                                           model.tencoder_conv_bias[i]);
    apply_dconv(model, y, 1, 0, i, time_lengths[i + 1]);
    y = conv1d<C_out, 2 * C_out, 1, 1, 0, 1>(y, model.tencoder_rewrite_weight[i],
                                             model.tencoder_rewrite_bias[i]); // (1, 2 C_out, L/4)
    out = glu(y, 1); // (1, C_out, L/4)
}

// x + skip through the 3x3 rewrite, the gate and the residual branch: (C, F, T)
template <int C>
Tensor3 freq_decoder_body(const korvelcore::korvel_model &model, int i, const Tensor3 &x,
                          const Tensor3 &skip) {
    using namespace korvelcore;
    Tensor3 y = x + skip;
    y = conv2d<C, 2 * C, 3, 3, 1, 1, 1, 1, 1, 1>(y, model.decoder_rewrite_weight[i],
                                                 model.decoder_rewrite_bias[i]); // (2C, F, T)
    y = glu(y, 0);                                                                 // (C, F, T)
    y = swap_dims01(y);                                                            // (F, C, T)
    apply_dconv(model, y, 0, 1, 3 - i, static_cast<int>(y.dimension(2)));
    return swap_dims01(y); // (C, F, T)
}

// x + skip through the kernel-3 rewrite, the gate and the residual branch: (1, C, L)
template <int C>
Tensor3 time_decoder_body(const korvelcore::korvel_model &model, int i, const Tensor3 &x,
                          const Tensor3 &skip) {
    using namespace korvelcore;
    Tensor3 y = x + skip;
    y = conv1d<C, 2 * C, 3, 1, 1, 1>(y, model.tdecoder_rewrite_weight[i],
                                     model.tdecoder_rewrite_bias[i]); // (1, 2C, L)
    y = glu(y, 1);                                                    // (1, C, L)
    apply_dconv(model, y, 1, 1, 3 - i, time_lengths[4 - i]);
    return y;
}

} // namespace

namespace korvelcore {

void apply_freq_encoder(const korvel_model &model, int i, const Tensor3 &x, Tensor3 &out) {
    require_index("apply_freq_encoder", "level", i, 4);
    switch (i) {
    case 0: freq_encoder<4, 48>(model, i, x, out); break;
    case 1: freq_encoder<48, 96>(model, i, x, out); break;
    case 2: freq_encoder<96, 192>(model, i, x, out); break;
    case 3: freq_encoder<192, 384>(model, i, x, out); break;
    }
}

void apply_time_encoder(const korvel_model &model, int i, const Tensor3 &x, Tensor3 &out) {
    require_index("apply_time_encoder", "level", i, 4);
    switch (i) {
    case 0: time_encoder<2, 48>(model, i, x, out); break;
    case 1: time_encoder<48, 96>(model, i, x, out); break;
    case 2: time_encoder<96, 192>(model, i, x, out); break;
    case 3: time_encoder<192, 384>(model, i, x, out); break;
    }
}

void apply_freq_decoder(const korvel_model &model, int i, const Tensor3 &x, Tensor3 &out,
                        const Tensor3 &skip) {
    require_index("apply_freq_decoder", "level", i, 4);
    require_extents("apply_freq_decoder", "skip", skip, x.dimensions());
    const Tensor4 &w = model.decoder_conv_tr_weight[i];
    const Tensor<float, 1> &b = model.decoder_conv_tr_bias[i];
    Tensor3 y; // (C/2, 4F + 4, T)
    switch (i) {
    case 0:
        y = conv2d_tr_fused_gelu<384, 192, 8, 1, 4, 1, 0, 0, 1, 1>(
            freq_decoder_body<384>(model, i, x, skip), w, b);
        break;
    case 1:
        y = conv2d_tr_fused_gelu<192, 96, 8, 1, 4, 1, 0, 0, 1, 1>(
            freq_decoder_body<192>(model, i, x, skip), w, b);
        break;
    case 2:
        y = conv2d_tr_fused_gelu<96, 48, 8, 1, 4, 1, 0, 0, 1, 1>(
            freq_decoder_body<96>(model, i, x, skip), w, b);
        break;
    case 3: // the separated spectra: (4 S, 4F + 4, T), no GELU
        if (model.is_four_source)
            y = conv2d_tr<48, 16, 8, 1, 4, 1, 0, 0, 1, 1>(freq_decoder_body<48>(model, i, x, skip),
                                                          w, b);
        else
            y = conv2d_tr<48, 24, 8, 1, 4, 1, 0, 0, 1, 1>(freq_decoder_body<48>(model, i, x, skip),
                                                          w, b);
        break;
    }
    crop_rows(y, out); // (C/2, 4F, T)
}

void apply_time_decoder(const korvel_model &model, int i, const Tensor3 &x, Tensor3 &out,
                        const Tensor3 &skip) {
    require_index("apply_time_decoder", "level", i, 4);
    require_extents("apply_time_decoder", "skip", skip, x.dimensions());
    const Tensor3 &w = model.tdecoder_conv_tr_weight[i];
    const Tensor<float, 1> &b = model.tdecoder_conv_tr_bias[i];
    Tensor3 y; // (1, C/2, 4L + 4)
    switch (i) {
    case 0:
        y = conv1d_tr_fused_gelu<384, 192, 8, 4, 0, 1>(time_decoder_body<384>(model, i, x, skip),
                                                       w, b);
        break;
    case 1:
        y = conv1d_tr_fused_gelu<192, 96, 8, 4, 0, 1>(time_decoder_body<192>(model, i, x, skip),
                                                      w, b);
        break;
    case 2:
        y = conv1d_tr_fused_gelu<96, 48, 8, 4, 0, 1>(time_decoder_body<96>(model, i, x, skip), w,
                                                     b);
        break;
    case 3: // the separated waveforms: (1, 2 S, 343984), no GELU
        if (model.is_four_source)
            y = conv1d_tr<48, 8, 8, 4, 0, 1>(time_decoder_body<48>(model, i, x, skip), w, b);
        else
            y = conv1d_tr<48, 12, 8, 4, 0, 1>(time_decoder_body<48>(model, i, x, skip), w, b);
        break;
    }
    crop_samples(y, out, time_lengths[3 - i]); // (1, C/2, L_out)
}

} // namespace korvelcore
