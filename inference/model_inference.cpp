#include "inference/model_inference.hpp"

namespace korvelcore {

korvel_segment_buffers::korvel_segment_buffers(int nb_sources)
    : mix(2, 343980), targets_out(nb_sources, 2, 343980), padded_mix(2, 347136), z(2, 2049, 336),
      x(4, 2048, 336), x_out(4 * nb_sources, 2048, 336), x_0(48, 512, 336), x_1(96, 128, 336),
      x_2(192, 32, 336), x_3(384, 8, 336), x_3_channel_upsampled(512, 8, 336), xt(1, 2, 343980),
      xt_out(1, 2 * nb_sources, 343980), xt_0(1, 48, 85995), xt_1(1, 96, 21499),
      xt_2(1, 192, 5375), xt_3(1, 384, 1344), xt_3_channel_upsampled(1, 512, 1344),
      saved_0(48, 512, 336), saved_1(96, 128, 336), saved_2(192, 32, 336), saved_3(384, 8, 336),
      savedt_0(1, 48, 85995), savedt_1(1, 96, 21499), savedt_2(1, 192, 5375),
      savedt_3(1, 384, 1344) {}

float calculate_variance(const Eigen::Tensor<float, 3> &x, float mean) {
    const Eigen::Index n = x.dimension(0) * x.dimension(1) * x.dimension(2);
    const float *v = x.data();
    float sum = 0.0f;
    for (Eigen::Index i = 0; i < n; ++i) {
        const float d = v[i] - mean;
        sum += d * d;
    }
    return sum / static_cast<float>(n - 1);
}

} // namespace korvelcore
