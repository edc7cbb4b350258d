#ifndef KORVEL_APP_MODEL_APPLY_HPP
#define KORVEL_APP_MODEL_APPLY_HPP

#include "inference/model_inference.hpp"
#include "model/korvel_model.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>
#include <functional>
#include <string>
#include <tuple>

// One worker's chunk: normalisation, random shift, segmenting and overlap-add. The pieces that
// do not depend on the network are shared by every model generation; each generation supplies
// only the forward pass of one segment.
namespace korvelcore {

constexpr int segment_length = 343980; // samples in one forward pass (7.8 s)
constexpr int segment_stride = 257985; // three quarters of a segment
constexpr int max_shift = 22050;       // the random shift stays below it (0.5 s)

// Places `in` in the middle of `out` (same rows, in.cols() + total columns): floor(total / 2)
// zero columns before it, the rest after. Returns (left, right).
std::tuple<int, int> symmetric_zero_padding(Eigen::MatrixXf &out, const Eigen::MatrixXf &in,
                                            int total);

// Runs one segment: reads the segment input (2, segment_length) and leaves the sources in the
// segment output (S, 2, segment_length). Arguments: where this segment starts in the chunk's
// progress, and the share of progress it is worth.
using segment_forward = std::function<void(float progress, float share)>;

// The segment loop of one chunk: cuts mix (2, L) into segments every segment_stride columns,
// writes each (centred in zeros when short) into segment_in, calls forward, and blends
// segment_out with triangular weights into the returned (S, 2, L) tensor.
Eigen::Tensor<float, 3> split_segments(const Eigen::MatrixXf &mix, int sources,
                                       Eigen::MatrixXf &segment_in,
                                       const Eigen::Tensor<float, 3> &segment_out,
                                       const segment_forward &forward);

// Normalises the chunk (2, N) by the mean and standard deviation of its channel average, pads
// it with max_shift zeros on both sides, cuts it at a random offset below max_shift, runs split
// on that (2, N + max_shift - offset) and returns the (S, 2, N) result cropped back to the chunk
// and de-normalised. A chunk without any variation (digital silence or a constant) gives that
// constant in every source without running the network; a chunk whose channel average is
// constant but whose channels are not (opposite phase) is scaled by its own deviation instead.
// Chunks of any finite level are normalised alike: scaling the chunk by a power of two scales
// every source by the same power, as long as the sources stay within the float range.
using chunk_split = std::function<Eigen::Tensor<float, 3>(const Eigen::MatrixXf &shifted)>;
Eigen::Tensor<float, 3> shifted_chunk_inference(const Eigen::MatrixXf &audio, int sources,
                                                const chunk_split &split);

// Refuses, naming `function` (exit status 1), audio that is not a (2, N) stereo matrix: the
// drivers read and write both channels of every column.
void require_stereo(const char *function, const Eigen::MatrixXf &audio);

// One worker's chunk (2, N) through the four- or six-source network: (S, 2, N) sources.
Eigen::Tensor<float, 3> korvel_inference(const korvel_model &model, const Eigen::MatrixXf &audio,
                                         progress_callback callback);

} // namespace korvelcore

#endif
