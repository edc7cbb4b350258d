/*
 * Separates a track with the third-generation model by passing run_chunks a lambda that runs
 * korvel_v3_inference on each chunk with that chunk's progress callback. This happens only after
 * require_track has vetted the audio and n.
 */
#include "app/threaded_inference_v3.hpp"

#include "app/model_apply_v3.hpp"
#include "app/threaded_inference.hpp"

namespace korvelcorethreaded_v3 {

Eigen::Tensor<float, 3> threaded_inference(const korvelcore_v3::korvel_v3_model &model,
                                           const Eigen::MatrixXf &audio, int n,
                                           const std::string &prefix) {
    korvelcorethreaded::require_track("threaded_inference", audio, n);
    return korvelcorethreaded::run_chunks(
        audio, n, prefix, 4,
        [&model](const Eigen::MatrixXf &chunk, korvelcore::progress_callback callback) {
            return korvelcore_v3::korvel_v3_inference(model, chunk, std::move(callback));
        });
}

} // namespace korvelcorethreaded_v3
