#ifndef KORVEL_APP_MODEL_APPLY_V3_HPP
#define KORVEL_APP_MODEL_APPLY_V3_HPP

#include "inference/model_inference.hpp"
#include "model/korvel_v3_model.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

namespace korvelcore_v3 {

// One worker's chunk (2, N) through the third-generation model: normalised, shifted at random,
// run segment by segment and blended, then cropped back and de-normalised; (4, 2, N).
Eigen::Tensor<float, 3> korvel_v3_inference(const korvel_v3_model &model, const Eigen::MatrixXf &audio,
                                            korvelcore::progress_callback callback);

} // namespace korvelcore_v3

#endif
