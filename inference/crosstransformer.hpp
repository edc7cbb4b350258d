#ifndef KORVEL_INFERENCE_CROSSTRANSFORMER_HPP
#define KORVEL_INFERENCE_CROSSTRANSFORMER_HPP

#include "inference/model_inference.hpp"
#include "model/korvel_model.hpp"

#include <unsupported/Eigen/CXX11/Tensor>

namespace korvelcore {

// Joins the two bottlenecks: x (C, F, T) and xt (1, C, T') in, five self/cross-attention layers
// per branch, x (1, C, F T) and xt (1, C, T') out. x's storage keeps the (C, F, T) layout, so
// x(0, c, f + F t) is the output for row f, frame t. Reports progress from 8/26 to 18/26 of
// the segment's share. A model without a cross-transformer, or bottlenecks of another width
// than its own, are refused (exit status 1).
void apply_crosstransformer(const korvel_model &model, Eigen::Tensor<float, 3> &x,
                            Eigen::Tensor<float, 3> &xt, progress_callback callback,
                            float progress, float share);

} // namespace korvelcore

#endif
