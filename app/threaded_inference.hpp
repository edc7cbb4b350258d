#ifndef KORVEL_APP_THREADED_INFERENCE_HPP
#define KORVEL_APP_THREADED_INFERENCE_HPP

#include "inference/model_inference.hpp"
#include "model/korvel_model.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>
#include <functional>
#include <string>

// The split of a whole track over worker threads and the blend of their results. The chunking
// does not depend on the network; each model generation supplies its chunk function.
namespace korvelcorethreaded {

constexpr int chunk_context = 33075; // samples of context on each side of a chunk (0.75 s)

// ceil(L / n), computed in single precision as the chunk table is defined.
int chunk_length(Eigen::Index length, int n);

// The largest thread count up to n whose chunks are all long enough for their context: every
// chunk at least 2 * chunk_context samples and the last one at least chunk_context; 1 for a
// track shorter than two contexts (run_chunks pads it).
int usable_thread_count(Eigen::Index length, int n);

// One per-thread progress line: prefix, "[THREAD i] (", the percentage with three decimals,
// "%) ", the message and a line end; built whole so that threads never mix inside a line.
std::string progress_line(const std::string &prefix, int index, float progress,
                          const std::string &message);

// Runs one chunk (2, len + 2 * chunk_context) and returns its (S, 2, len + 2 * chunk_context)
// sources; the callback prints this worker's progress lines.
using chunk_inference = std::function<Eigen::Tensor<float, 3>(
    const Eigen::MatrixXf &chunk, korvelcore::progress_callback callback)>;

// Cuts the (2, L) track into n chunks with context, runs `infer` on each in a thread of its own
// and blends the results into one (S, 2, L) tensor. A thread count too large for the track is
// lowered (said in one line); a track shorter than two contexts runs padded with zeros and is
// cropped back. An exception thrown in a worker is rethrown here after every thread has ended.
// Leaves the standard output in fixed notation with three decimals.
Eigen::Tensor<float, 3> run_chunks(const Eigen::MatrixXf &audio, int n,
                                   const std::string &prefix, int sources,
                                   const chunk_inference &infer);

// Refuses, naming `function` (exit status 1), a track that is not a (2, L) stereo matrix or a
// thread count below 1.
void require_track(const char *function, const Eigen::MatrixXf &audio, int n);

// The whole (2, L) track through the four- or six-source network on n worker threads:
// (S, 2, L) sources. Progress lines begin with `prefix`.
Eigen::Tensor<float, 3> threaded_inference(const korvelcore::korvel_model &model,
                                           const Eigen::MatrixXf &audio, int n,
                                           const std::string &prefix);

} // namespace korvelcorethreaded

#endif
