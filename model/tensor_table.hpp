#ifndef KORVEL_MODEL_TENSOR_TABLE_HPP
#define KORVEL_MODEL_TENSOR_TABLE_HPP

#include "model/korvel_model.hpp"

#include <string>
#include <variant>
#include <vector>

namespace korvelcore_v3 {
struct korvel_v3_model;
}

namespace korvelcore {

// The model member a record fills; the alternative chooses the reader:
// load_single_tensor1d, _tensor3d, _tensor4d, load_single_vector, load_single_matrix.
using tensor_target = std::variant<Tensor<float, 1> *, Tensor<float, 3> *, Tensor<float, 4> *,
                                   VectorXf *, MatrixXf *>;

// What a tensor is in the network; the model-file maker draws its random values by it.
enum class value_kind {
    weight,      // convolution or linear weight; fan-in = product of the extents after the first
    weight_tr,   // transposed-convolution weight; each output sees two taps of each input channel
    lstm,        // LSTM weight or bias (fan-in = hidden size)
    bias,
    norm_weight,
    norm_bias,
    scale,       // layer scale
    embedding,
};

struct tensor_entry {
    std::string name; // as in the model file
    tensor_target target;
    value_kind kind;
};

// Number of floats of a target.
long long target_size(const tensor_target &target);

// The extents of a target, outermost first.
std::vector<long long> target_extents(const tensor_target &target);

// Puts the model into the state a file of the given source count needs before its records are
// read: sets the flag, re-allocates the last decoders' outputs for six sources and creates the
// cross-transformer of the matching width (replacing any previous one).
void prepare_korvel_model(korvel_model &model, bool four_source);

// Every tensor a complete file for the model's source count carries, in the loader's group order
// (encoders and decoders, frequency embedding, channel samplers for four sources, transformer
// input norms, transformer layers). The model must have been prepared.
std::vector<tensor_entry> korvel_tensor_table(korvel_model &model);

// Every tensor of a complete third-generation file, in its loader's group order (frequency
// encoders 0-3, encoders 4 and 5, time encoders 0-3, time encoder 4, decoder 0 / frequency
// decoder 1 / time decoder 0, frequency decoders 2-5, time decoders 1-4, frequency embedding).
std::vector<tensor_entry> korvel_v3_tensor_table(korvelcore_v3::korvel_v3_model &model);

} // namespace korvelcore

#endif
