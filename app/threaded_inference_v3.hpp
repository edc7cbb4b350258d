#ifndef KORVEL_APP_THREADED_INFERENCE_V3_HPP
#define KORVEL_APP_THREADED_INFERENCE_V3_HPP

#include "model/korvel_v3_model.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>
#include <string>

namespace korvelcorethreaded_v3 {

// Separates the (2, L) track with the third-generation model on up to n worker threads, one
// chunk each, and blends the chunks into one (4, 2, L) tensor. Progress lines start with
// `prefix`. Leaves the standard output in fixed notation with three decimals.
Eigen::Tensor<float, 3> threaded_inference(const korvelcore_v3::korvel_v3_model &model,
                                           const Eigen::MatrixXf &audio, int n,
                                           const std::string &prefix);

} // namespace korvelcorethreaded_v3

#endif
