// The library's entry points called with shapes that do not fit what they read or write: each is
// refused before it touches any buffer, with one line naming the function, the given and the
// expected size, and exit status 1. Where a limit is a size, the refused call lies one past it
// and a companion call at the limit itself runs to the end.

#include <gtest/gtest.h>

#include "app/model_apply.hpp"
#include "app/model_apply_v3.hpp"
#include "app/threaded_inference.hpp"
#include "app/threaded_inference_v3.hpp"
#include "conv/conv.hpp"
#include "inference/crosstransformer.hpp"
#include "inference/encdec.hpp"
#include "inference/encdec_v3.hpp"
#include "inference/korvel_v3_segment_buffers.hpp"
#include "inference/model_inference.hpp"
#include "inference/model_inference_v3.hpp"
#include "layers/deep_branch_state.hpp"
#include "layers/dsp.hpp"
#include "layers/layers.hpp"
#include "layers/layers_v3.hpp"
#include "layers/lstm.hpp"
#include "model/korvel_model.hpp"
#include "model/korvel_v3_model.hpp"

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

using Eigen::Index;
using Eigen::MatrixXf;
using Eigen::Tensor;
using Eigen::VectorXf;

namespace {

// One refused call: `name` titles the test, `call` runs only inside the death-test child, and
// `message` is the exact text the library must print to standard error before exiting with status
// 1.
struct wrong_size_case {
    // Passed through to gtest as the parameter part of the test name, so it must be unique in its
    // table and made only of letters, digits and underscores.
    const char *name;
    std::function<void()> call; // builds its arguments, so only the dying child allocates them
    // Plain text rather than a pattern; `whole_line` escapes it before gtest matches it against
    // the child's standard error.
    const char *message;
};
// gtest finds this overload by argument-dependent lookup and prints the case's name in failure
// reports, instead of dumping the bytes of the struct and its `std::function`.
void PrintTo(const wrong_size_case &c, std::ostream *os) { *os << c.name; }

// The whole standard error output: exactly `line` and its line end.
std::string whole_line(const std::string &line) {
    // The leading anchor, together with the trailing "\n$", makes the pattern cover all of
    // standard error, so any extra output before or after the message fails the match.
    std::string re = "^";
    // Each character is copied as it is, with a backslash put in front of regex metacharacters.
    // For example, "bias is (5)" becomes "bias is \(5\)", so the parentheses match themselves
    // rather than forming a group.
    for (const char ch : line) {
        // The set begins with the backslash itself, so a literal backslash in a message is
        // doubled. Characters outside the set, such as letters, digits, commas and spaces, pass
        // through unchanged.
        if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos)
            re += '\\';
        re += ch;
    }
    // Exactly one line end is accepted, so a message printed twice or followed by a second line
    // does not match.
    return re + "\n$";
}

// The rank of the tensor is the number of extents given. For example, zeros(1, 5, 8) is a
// Tensor<float, 3> of 1×5×8, and zeros(7) is a Tensor<float, 1> of seven values. Each extent is
// cast to Index so that int literals can be passed.
template <typename... Extents> Tensor<float, sizeof...(Extents)> zeros(Extents... extents) {
    Tensor<float, sizeof...(Extents)> t(static_cast<Index>(extents)...);
    // An Eigen tensor constructed with extents leaves its storage uninitialised, so every element
    // is set to zero before the tensor is handed to the library.
    t.setZero();
    return t;
}

// Passed wherever a pass takes a progress callback. It prints nothing, so the only standard error
// the death tests see comes from the library itself.
const korvelcore::progress_callback quiet = [](float, const std::string &) {};

// Passed as the float-to-float function of `generalized_group_norm`; it returns its argument
// unchanged.
float identity(float v) { return v; }

// Each call gives a fresh, default-constructed v3 model on the heap that was never loaded from a
// file, so any refusal these tests expect must come before weights are used.
std::unique_ptr<korvelcore_v3::korvel_v3_model> v3_model() {
    return std::make_unique<korvelcore_v3::korvel_v3_model>();
}

// The segment passes on buffers made for them (the four- and six-source pass's for
// `buffer_sources`) and STFT buffers of the padded segment, after `change` to the buffers.
using korvelcore::korvel_segment_buffers;
using korvelcore_v3::korvel_v3_segment_buffers;
// Returns a call rather than running it, so that the model, buffers and STFT buffers are built
// only inside the death-test child. `four_source` sets the model's flag, and `buffer_sources`
// sizes the segment buffers independently of that flag. This lets
// SixSourceSegmentPassOnFourSourceBuffers pair a six-source model with four-source buffers.
std::function<void()> segment_pass_with(bool four_source, int buffer_sources,
                                        std::function<void(korvel_segment_buffers &)> change) {
    // Captures `four_source`, `buffer_sources` and `change` by copy, so the closure stays valid
    // for as long as the static table that holds it.
    return [=] {
        // The model has no cross-transformer. Every case built here expects a buffer refusal
        // rather than the "cross-transformer is missing" one, so these buffer checks must run
        // before the check for the cross-transformer.
        korvelcore::korvel_model model;
        model.is_four_source = four_source;
        auto buffers = std::make_unique<korvel_segment_buffers>(buffer_sources);
        // Applied after construction, so it overrides whatever the buffers' constructor set, and
        // exactly one field is left wrong.
        change(*buffers);
        // 347136 is the STFT length the segment pass accepts, as
        // SegmentPassWithStftBuffersOfAnotherLength and SegmentPassWithShorterStftBuffers show.
        // Keeping it fixed here means only the changed buffer field can be refused.
        korvelcore::stft_buffers stft(347136);
        // The progress range from 0 to 1 and the silent callback are the same as in every other
        // segment pass in this file.
        korvelcore::model_inference(model, *buffers, stft, quiet, 0.0f, 1.0f);
    };
}
// The v3 counterpart of `segment_pass_with`: it has no source flag and uses default-constructed v3
// buffers, with the same STFT length of 347136, and the buffers are changed just before the pass.
std::function<void()>
v3_segment_pass_with(std::function<void(korvel_v3_segment_buffers &)> change) {
    return [=] {
        auto model = v3_model();
        auto buffers = std::make_unique<korvel_v3_segment_buffers>();
        change(*buffers);
        korvelcore::stft_buffers stft(347136);
        korvelcore_v3::model_v3_inference(*model, *buffers, stft, quiet, 0.0f, 1.0f);
    };
}

// A call of local attention over x (1, C, T) with zero weights and a decay kernel of the
// buffers' length, after `change` has been applied to its arguments.
struct attention_args {
    // The input is (1, C, T). The content, query, key and output projections are (C, C, 1), and
    // the decay-query projection is (16, C, 1), as the refusals of a (4, 192, 1) decay query and a
    // (191, 192, 1) key weight show.
    Tensor<float, 3> x, content_weight, query_weight, key_weight, query_decay_weight, proj_weight;
    // Each bias has one value per output row of its projection: C for four of them and 16 for the
    // decay query.
    Tensor<float, 1> content_bias, query_bias, key_bias, query_decay_bias, proj_bias;
    // The decay kernel is (4, 336). The refusals expect 4 rows and at least T columns, so a T of
    // 336 fits, as LocalAttentionAsLongAsTheDecayKernel shows, while 337 is refused.
    Tensor<float, 2> decay_kernel = zeros(4, 336);
    // Passed separately from the tensors. Only 192 and 384 are accepted, so
    // LocalAttentionOfAnotherChannelCount, whose tensors all agree at C = 96, is refused on this
    // count alone.
    int channels;
    // Every extent is derived from C and T, so a `change` that replaces one field leaves exactly
    // one mismatch for the call to report.
    attention_args(Index C, Index T)
        : x(zeros(1, C, T)), content_weight(zeros(C, C, 1)), query_weight(zeros(C, C, 1)),
          key_weight(zeros(C, C, 1)), query_decay_weight(zeros(16, C, 1)),
          proj_weight(zeros(C, C, 1)), content_bias(zeros(C)), query_bias(zeros(C)),
          key_bias(zeros(C)), query_decay_bias(zeros(16)), proj_bias(zeros(C)),
          channels(static_cast<int>(C)) {}
};

// Returns a call that builds `attention_args` inside the death-test child, applies `change`, and
// passes each field to `local_attention` in the argument order that function takes.
std::function<void()> local_attention_with(Index C, Index T,
                                           std::function<void(attention_args &)> change) {
    return [=] {
        // All tensors are zero, so only the shapes decide whether the call is refused.
        attention_args a(C, T);
        change(a);
        korvelcore_v3::local_attention(a.x, a.content_weight, a.content_bias, a.query_weight,
                                       a.query_bias, a.key_weight, a.key_bias,
                                       a.query_decay_weight, a.query_decay_bias, a.decay_kernel,
                                       a.proj_weight, a.proj_bias, a.channels);
    };
}

// A cross-attention call of the transformer layer: 5 query tokens, 3 key tokens of width 8, a
// feed-forward width of 16 and 2 heads, after `change` has been applied to its arguments. The
// arguments are built when the call runs.
struct encoder_args {
    // Five query tokens and three key tokens, both of width 8, each in a single sequence. The
    // refusals require the first extent of both to be 1.
    Tensor<float, 3> x = zeros(1, 5, 8), kv = zeros(1, 3, 8);
    // Every normalisation weight and bias is a rank-1 tensor of the token width 8; any other
    // length, such as 7, is refused.
    Tensor<float, 1> norm_q_weight = zeros(8), norm_q_bias = zeros(8), norm_kv_weight = zeros(8),
                     norm_kv_bias = zeros(8), norm_ff_weight = zeros(8), norm_ff_bias = zeros(8),
                     norm_out_weight = zeros(8), norm_out_bias = zeros(8);
    // The input projection is three times the token width, so (24, 8). A (16, 8) matrix is
    // refused. The first linear layer maps 8 to the feed-forward width 16, and the second maps 16
    // back to 8.
    MatrixXf in_proj_weight = MatrixXf::Zero(24, 8), out_proj_weight = MatrixXf::Zero(8, 8),
             linear1_weight = MatrixXf::Zero(16, 8), linear2_weight = MatrixXf::Zero(8, 16);
    // The biases and the two layer scales `gamma_1` and `gamma_2` are Eigen vectors, sized to
    // their matrix's output rows: 24, 8 or 16.
    VectorXf in_proj_bias = VectorXf::Zero(24), out_proj_bias = VectorXf::Zero(8),
             gamma_1 = VectorXf::Zero(8), linear1_bias = VectorXf::Zero(16),
             linear2_bias = VectorXf::Zero(8), gamma_2 = VectorXf::Zero(8);
    // Two heads divide the width 8. Zero and 3 are refused, while 1 and 8 run to the end, as the
    // fitting cases show.
    int num_heads = 2;
};

// Returns a call that builds the default arguments in the child, lets `change` alter one of them,
// and runs the layer. Every other argument stays at the widths of `encoder_args`.
std::function<void()> encoder_layer_with(std::function<void(encoder_args &)> change) {
    return [=] {
        encoder_args a;
        change(a);
        // The last two arguments are the same in every case, 1e-5f and false, so no case depends
        // on them.
        korvelcore::common_encoder_layer(
            a.x, a.kv, a.norm_q_weight, a.norm_q_bias, a.norm_kv_weight, a.norm_kv_bias,
            a.in_proj_weight, a.in_proj_bias, a.out_proj_weight, a.out_proj_bias, a.gamma_1,
            a.norm_ff_weight, a.norm_ff_bias, a.linear1_weight, a.linear1_bias, a.linear2_weight,
            a.linear2_bias, a.gamma_2, a.norm_out_weight, a.norm_out_bias, a.num_heads, 1e-5f,
            false);
    };
}

// The cross-transformer of `model` over a frequency bottleneck (C, 8, 4) and a time bottleneck
// (B_t, C_t, 16).
void crosstransformer_of(const korvelcore::korvel_model &model, Index C, Index C_t,
                         Index B_t = 1) {
    // Only the channel extents C and C_t and the time batch B_t vary. With a six-source
    // transformer, both must equal its width of 384 and B_t must be 1, as the three
    // CrossTransformer cases show.
    Tensor<float, 3> x = zeros(C, 8, 4), xt = zeros(B_t, C_t, 16);
    korvelcore::apply_crosstransformer(model, x, xt, quiet, 0.0f, 1.0f);
}

// A segment pass of a model whose source count and cross-transformer disagree.
template <typename Transformer> void segment_pass_holding(bool four_source) {
    // Gives a model whose source flag disagrees with its cross-transformer type, so that
    // `model_inference` reports that mismatch.
    korvelcore::korvel_model model;
    model.is_four_source = four_source;
    model.crosstransformer = std::make_unique<Transformer>();
    // The buffers are sized for the source count the flag implies, and the STFT length is taken
    // from `padded_mix.cols()`. This way every buffer check passes, and the transformer type is
    // the first thing refused.
    auto buffers = std::make_unique<korvelcore::korvel_segment_buffers>(four_source ? 4 : 6);
    korvelcore::stft_buffers stft(buffers->padded_mix.cols());
    korvelcore::model_inference(model, *buffers, stft, quiet, 0.0f, 1.0f);
}

// Each entry is run in its own death-test child and must exit with status 1, printing only its
// message. Within a group, each call differs from a fitting call in one size.
const wrong_size_case wrong_sizes[] = {
    // Convolutions: the template's input channels, a length that gives one output position,
    // the weight's extents and at least C_out bias values.
    {"Conv1dOfTooFewChannels",
     [] { korvelcore::conv1d<4, 6, 3, 1, 1, 1>(zeros(1, 2, 9), zeros(6, 4, 3), zeros(6)); },
     "conv1d: input is (1, 2, 9), expected (B, 4, at least 1)"},
    {"Conv1dOfTooManyChannels",
     [] { korvelcore::conv1d<4, 6, 3, 1, 1, 1>(zeros(1, 5, 9), zeros(6, 4, 3), zeros(6)); },
     "conv1d: input is (1, 5, 9), expected (B, 4, at least 1)"},
    {"Conv1dOneStepTooShort",
     [] { korvelcore::conv1d<1, 1, 8, 4, 0, 1>(zeros(1, 1, 4), zeros(1, 1, 8), zeros(1)); },
     "conv1d: input is (1, 1, 4), expected (B, 1, at least 5)"},
    {"Conv1dWeightOfAnotherKernel",
     [] { korvelcore::conv1d<4, 6, 3, 1, 1, 1>(zeros(1, 4, 9), zeros(6, 4, 2), zeros(6)); },
     "conv1d: weight is (6, 4, 2), expected (6, 4, 3)"},
    {"Conv1dBiasOneShort",
     [] {
         // The input and weight fit the template's channels and kernel, so the check reached is
         // the bias check: 5 values against at least 6 output channels. The fused variant prints
         // its own name in the message.
         korvelcore::conv1d_fused_gelu<4, 6, 3, 1, 1, 1>(zeros(1, 4, 9), zeros(6, 4, 3),
                                                         zeros(5));
     },
     "conv1d_fused_gelu: bias is (5), expected (at least 6)"},
    {"Conv2dOfTooFewChannels",
     [] {
         // Two input channels are refused against a template of 3. The message asks for the
         // channel count exactly and at least 1 for each spatial extent.
         korvelcore::conv2d<3, 4, 3, 3, 1, 1, 1, 1, 1, 1>(zeros(2, 5, 5), zeros(4, 3, 3, 3),
                                                          zeros(4));
     },
     "conv2d: input is (2, 5, 5), expected (3, at least 1, at least 1)"},
    {"Conv2dOfTooManyChannels",
     [] {
         korvelcore::conv2d<3, 4, 3, 3, 1, 1, 1, 1, 1, 1>(zeros(4, 5, 5), zeros(4, 3, 3, 3),
                                                          zeros(4));
     },
     "conv2d: input is (4, 5, 5), expected (3, at least 1, at least 1)"},
    {"Conv2dOneRowTooShort",
     [] {
         // Four rows against the 5 this template needs. The fitting case Conv2dOfItsShortestInput
         // runs with (1, 5, 1).
         korvelcore::conv2d<1, 1, 8, 1, 4, 1, 0, 0, 1, 1>(zeros(1, 4, 3), zeros(1, 1, 8, 1),
                                                          zeros(1));
     },
     "conv2d: input is (1, 4, 3), expected (1, at least 5, at least 1)"},
    {"Conv2dOfNoColumns",
     [] {
         // Five rows meet the minimum, but a width of zero is refused, since every spatial extent
         // must be at least 1.
         korvelcore::conv2d<1, 1, 8, 1, 4, 1, 0, 0, 1, 1>(zeros(1, 5, 0), zeros(1, 1, 8, 1),
                                                          zeros(1));
     },
     "conv2d: input is (1, 5, 0), expected (1, at least 5, at least 1)"},
    {"Conv2dWeightOfAnotherKernel",
     [] {
         // Only the last kernel extent is wrong, at 2 against the template's 3; the weight's other
         // three extents fit.
         korvelcore::conv2d_fused_gelu<3, 4, 3, 3, 1, 1, 1, 1, 1, 1>(
             zeros(3, 5, 5), zeros(4, 3, 3, 2), zeros(4));
     },
     "conv2d_fused_gelu: weight is (4, 3, 3, 2), expected (4, 3, 3, 3)"},
    {"Conv2dBiasOneShort",
     [] {
         // Three bias values are refused against 4 output channels.
         korvelcore::conv2d<3, 4, 3, 3, 1, 1, 1, 1, 1, 1>(zeros(3, 5, 5), zeros(4, 3, 3, 3),
                                                          zeros(3));
     },
     "conv2d: bias is (3), expected (at least 4)"},
    {"TransposedConv2dOfTooFewChannels",
     [] {
         // The transposed convolution reads its input as (C_in, H, W) with C_in = 4 here, and its
         // weight as (C_in, C_out, kh, kw), so (4, 3, 8, 1).
         korvelcore::conv2d_tr<4, 3, 8, 1, 4, 1, 0, 0, 1, 1>(zeros(2, 5, 3), zeros(4, 3, 8, 1),
                                                             zeros(3));
     },
     "conv2d_tr: input is (2, 5, 3), expected (4, H, W)"},
    {"TransposedConv2dOfTooManyChannels",
     [] {
         // Five channels are refused as firmly as 2, because the input channel count must match
         // the template exactly.
         korvelcore::conv2d_tr<4, 3, 8, 1, 4, 1, 0, 0, 1, 1>(zeros(5, 5, 3), zeros(4, 3, 8, 1),
                                                             zeros(3));
     },
     "conv2d_tr: input is (5, 5, 3), expected (4, H, W)"},
    {"TransposedConv2dWeightInTheForwardLayout",
     [] {
         // Here the weight has its first two extents swapped, giving (3, 4, 8, 1), and it is
         // refused. A transposed convolution takes input channels first.
         korvelcore::conv2d_tr<4, 3, 8, 1, 4, 1, 0, 0, 1, 1>(zeros(4, 5, 3), zeros(3, 4, 8, 1),
                                                             zeros(3));
     },
     "conv2d_tr: weight is (3, 4, 8, 1), expected (4, 3, 8, 1)"},
    {"TransposedConv2dBiasOneShort",
     [] {
         // Two bias values are refused against the template's 3 output channels.
         korvelcore::conv2d_tr_fused_gelu<4, 3, 8, 1, 4, 1, 0, 0, 1, 1>(
             zeros(4, 5, 3), zeros(4, 3, 8, 1), zeros(2));
     },
     "conv2d_tr_fused_gelu: bias is (2), expected (at least 3)"},
    {"TransposedConv1dOfTooFewChannels",
     [] { korvelcore::conv1d_tr<4, 3, 8, 4, 0, 1>(zeros(1, 2, 5), zeros(4, 3, 8), zeros(3)); },
     "conv1d_tr: input is (1, 2, 5), expected (B, 4, T)"},
    {"TransposedConv1dWeightOfAnotherKernel",
     [] { korvelcore::conv1d_tr<4, 3, 8, 4, 0, 1>(zeros(1, 4, 5), zeros(4, 3, 4), zeros(3)); },
     "conv1d_tr: weight is (4, 3, 4), expected (4, 3, 8)"},
    {"TransposedConv1dBiasOneShort",
     [] { korvelcore::conv1d_tr<4, 3, 8, 4, 0, 1>(zeros(1, 4, 5), zeros(4, 3, 8), zeros(2)); },
     "conv1d_tr: bias is (2), expected (at least 3)"},
    {"PatchMatrixOneRowTooShort",
     [] { korvelcore::im2col<8, 1, 4, 1, 0, 0, 1, 1>(zeros(1, 4, 3)); },
     "im2col: input is (1, 4, 3), expected (C, at least 5, at least 1)"},
    {"PatchMatrixOfNoColumns",
     [] { korvelcore::im2col<1, 1, 1, 1, 0, 0, 1, 1>(zeros(1, 3, 0)); },
     "im2col: input is (1, 3, 0), expected (C, at least 1, at least 1)"},

    // Normalisations, gate and scale: weights of exactly the normalised extent, 1 to C groups.
    {"LayerNormWeightOneShort",
     [] { korvelcore::layer_norm(zeros(1, 5, 8), zeros(7), zeros(8), 1e-5f); },
     "layer_norm: weight is (7), expected (8)"},
    {"LayerNormBiasOneLong",
     [] { korvelcore::layer_norm(zeros(1, 5, 8), zeros(8), zeros(9), 1e-5f); },
     "layer_norm: bias is (9), expected (8)"},
    {"GroupNormWeightOneShort",
     [] { korvelcore::group_norm(zeros(1, 8, 5), zeros(7), zeros(8), 1, 1e-5f); },
     "group_norm: weight is (7), expected (8)"},
    {"GroupNormBiasOneShort",
     [] { korvelcore::group_norm(zeros(2, 8, 5), zeros(8), zeros(7), 4, 1e-5f); },
     "group_norm: bias is (7), expected (8)"},
    {"GroupNormOfNoGroups",
     [] { korvelcore::group_norm(zeros(1, 8, 5), zeros(8), zeros(8), 0, 1e-5f); },
     "group_norm: group count is 0, expected 1 to 8"},
    {"GroupNormOfMoreGroupsThanChannels",
     [] { korvelcore::group_norm(zeros(1, 8, 5), zeros(8), zeros(8), 9, 1e-5f); },
     "group_norm: group count is 9, expected 1 to 8"},
    {"FusedGroupNormWeightShort",
     [] { korvelcore::group_norm_fused_gelu(zeros(2, 8, 5), zeros(4), zeros(8), 1e-5f); },
     "group_norm_fused_gelu: weight is (4), expected (8)"},
    {"PooledGroupNormOfNoGroups",
     [] {
         // The v3 group norm keeps the same range of 1 to C groups as the first group norm. Zero
         // groups are refused here, while 8 groups over 8 channels run to the end in the fitting
         // table.
         korvelcore_v3::groupnorm::generalized_group_norm(zeros(1, 8, 5), zeros(8), zeros(8), 0,
                                                          1e-5f, identity);
     },
     "generalized_group_norm: group count is 0, expected 1 to 8"},
    {"PooledFusedGroupNormBiasShort",
     [] {
         // Four groups divide 8 channels, so the only fault is the bias length: 4 against 8.
         korvelcore_v3::groupnorm::group_norm_fused_gelu(zeros(1, 8, 5), zeros(8), zeros(4), 4,
                                                         1e-5f);
     },
     "group_norm_fused_gelu: bias is (4), expected (8)"},
    {"GluOverADimensionPastTheLast",
     [] { korvelcore::glu(zeros(2, 4, 6), 3); },
     "glu: dim is 3, expected 0 to 2"},
    {"GluOverANegativeDimension",
     [] { korvelcore::glu(zeros(2, 4, 6), -1); },
     "glu: dim is -1, expected 0 to 2"},
    {"LayerScaleOneShort",
     [] { korvelcore::layer_scale(zeros(1, 8, 5), zeros(7)); },
     "layer_scale: scale is (7), expected (8)"},

    // Residual branches.
    {"DconvLevelFour",
     [] {
         // The argument order after the input is branch, side, level, crop length, as the messages
         // of the apply_dconv cases show. Level 4 is refused against the range 0 to 3.
         korvelcore::korvel_model model;
         Tensor<float, 3> x = zeros(1, 48, 10);
         // The model is never loaded, so the level must be refused before any weight of the level
         // is looked up.
         korvelcore::apply_dconv(model, x, 1, 0, 4, 10);
     },
     "apply_dconv: level is 4, expected 0 to 3"},
    {"DconvLevelMinusOne",
     [] {
         korvelcore::korvel_model model;
         Tensor<float, 3> x = zeros(1, 48, 10);
         korvelcore::apply_dconv(model, x, 1, 0, -1, 10);
     },
     "apply_dconv: level is -1, expected 0 to 3"},
    {"DconvChannelsNotOfTheLevel",
     [] {
         korvelcore::korvel_model model;
         Tensor<float, 3> x = zeros(1, 96, 8);
         // At level 0 the input must have 48 channels, as the refused message and the accepted
         // 48-channel calls show, so 96 is refused.
         korvelcore::apply_dconv(model, x, 1, 0, 0, 8);
     },
     "apply_dconv: input is (1, 96, 8), expected (B, 48, T)"},
    {"DconvBranchTwo",
     [] {
         korvelcore::korvel_model model;
         Tensor<float, 3> x = zeros(1, 48, 10);
         // The branch takes only 0 or 1.
         korvelcore::apply_dconv(model, x, 2, 0, 0, 10);
     },
     "apply_dconv: branch is 2, expected 0 or 1"},
    {"DconvSideTwo",
     [] {
         korvelcore::korvel_model model;
         Tensor<float, 3> x = zeros(1, 48, 10);
         // The side takes only 0 or 1, independently of the branch.
         korvelcore::apply_dconv(model, x, 0, 2, 0, 10);
     },
     "apply_dconv: side is 2, expected 0 or 1"},
    {"DconvCropOneStepBeyondTheInput",
     [] {
         korvelcore::korvel_model model;
         Tensor<float, 3> x = zeros(1, 48, 100);
         // The crop may be from 1 to the input length. For 100 steps, 101 is refused, while 1 and
         // 100 run to the end in the fitting table.
         korvelcore::apply_dconv(model, x, 1, 0, 0, 101);
     },
     "apply_dconv: crop length is 101, expected 1 to 100"},
    {"DconvCropOfNothing",
     [] {
         korvelcore::korvel_model model;
         Tensor<float, 3> x = zeros(1, 48, 100);
         // A crop of zero is refused rather than giving an empty output.
         korvelcore::apply_dconv(model, x, 1, 0, 0, 0);
     },
     "apply_dconv: crop length is 0, expected 1 to 100"},
    {"DconvV3BranchTwo",
     [] {
         auto model = v3_model();
         Tensor<float, 3> x = zeros(1, 48, 10);
         // `apply_dconv_v3` takes no side argument. After the input come branch, level and crop
         // length, as the three v3 messages show.
         korvelcore_v3::apply_dconv_v3(*model, x, 2, 0, 10);
     },
     "apply_dconv_v3: branch is 2, expected 0 or 1"},
    {"DconvV3LevelFour",
     [] {
         auto model = v3_model();
         Tensor<float, 3> x = zeros(1, 48, 10);
         korvelcore_v3::apply_dconv_v3(*model, x, 1, 4, 10);
     },
     "apply_dconv_v3: level is 4, expected 0 to 3"},
    {"DconvV3ChannelsNotOfTheLevel",
     [] {
         auto model = v3_model();
         Tensor<float, 3> x = zeros(1, 96, 10);
         // At level 0, v3 expects the same 48 channels as the first dconv.
         korvelcore_v3::apply_dconv_v3(*model, x, 1, 0, 10);
     },
     "apply_dconv_v3: input is (1, 96, 10), expected (B, 48, T)"},
    {"DconvV3CropOneStepBeyondTheInput",
     [] {
         auto model = v3_model();
         Tensor<float, 3> x = zeros(1, 48, 100);
         // The crop range is from 1 to the input length, as in the first dconv.
         korvelcore_v3::apply_dconv_v3(*model, x, 1, 0, 101);
     },
     "apply_dconv_v3: crop length is 101, expected 1 to 100"},
    {"DeepDconvOfAThirdEncoder",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         Tensor<float, 3> x = zeros(1, 768, 336);
         // Only encoder indices 0 and 1 exist, so 2 is refused before the input is checked.
         korvelcore_v3::apply_dconv_v3_encoder_4_5(*model, x, 2, 336, state);
     },
     "apply_dconv_v3_encoder_4_5: encoder index is 2, expected 0 or 1"},
    {"DeepDconvLongerThanTheLstmState",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         Tensor<float, 3> x = zeros(1, 768, 400);
         // This deeper branch requires exactly (1, 768, 336), unlike the shallower dconvs. Its
         // LSTM state is sized for 336 steps, so a longer input is refused.
         korvelcore_v3::apply_dconv_v3_encoder_4_5(*model, x, 0, 400, state);
     },
     "apply_dconv_v3_encoder_4_5: input is (1, 768, 400), expected (1, 768, 336)"},
    {"DeepDconvCropOneStepShortOfTheLstmState",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         Tensor<float, 3> x = zeros(1, 768, 336);
         // The crop must equal the 336 steps exactly, so 335 is refused just as 337 is.
         korvelcore_v3::apply_dconv_v3_encoder_4_5(*model, x, 0, 335, state);
     },
     "apply_dconv_v3_encoder_4_5: crop length is 335, expected 336"},
    {"DeepDconvCropOneStepBeyondTheLstmState",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         Tensor<float, 3> x = zeros(1, 768, 336);
         korvelcore_v3::apply_dconv_v3_encoder_4_5(*model, x, 0, 337, state);
     },
     "apply_dconv_v3_encoder_4_5: crop length is 337, expected 336"},
    {"DeepDconvDecayKernelOneStepShort",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         // Only the kernel's column count is changed. It needs 4 rows and at least 336 columns, so
         // 335 columns are refused.
         state.decay_kernel.resize(4, 335);
         Tensor<float, 3> x = zeros(1, 768, 336);
         korvelcore_v3::apply_dconv_v3_encoder_4_5(*model, x, 0, 336, state);
     },
     "apply_dconv_v3_encoder_4_5: decay kernel is (4, 335), expected (4, at least 336)"},
    {"LstmInputLongerThanTheState",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         // The input must be (336, hidden size). The third argument is the sub-layer, which may be
         // 0 or 1, and the last argument is the hidden size, which must be 192 here.
         korvelcore_v3::lstm_forward(*model, 0, 0, MatrixXf::Zero(400, 192), state, 192);
     },
     "lstm_forward: input is (400, 192), expected (336, 192)"},
    {"LstmInputOneStepShort",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         // The step count must be exactly 336, so one step short is refused.
         korvelcore_v3::lstm_forward(*model, 0, 0, MatrixXf::Zero(335, 192), state, 192);
     },
     "lstm_forward: input is (335, 192), expected (336, 192)"},
    {"LstmInputOfAnotherWidth",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         // The input width is compared with the hidden size given in the call, 192 here. Compare
         // this with LstmOfAnotherHiddenSize, where the same (336, 100) input passes that check
         // because the given size is also 100.
         korvelcore_v3::lstm_forward(*model, 0, 0, MatrixXf::Zero(336, 100), state, 192);
     },
     "lstm_forward: input is (336, 100), expected (336, 192)"},
    {"LstmInputWiderThanTheState",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         korvelcore_v3::lstm_forward(*model, 0, 0, MatrixXf::Zero(336, 193), state, 192);
     },
     "lstm_forward: input is (336, 193), expected (336, 192)"},
    {"LstmOfAnotherHiddenSize",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         // Since the input width matches the given size of 100, the refusal names the hidden size
         // itself, which must be 192.
         korvelcore_v3::lstm_forward(*model, 0, 0, MatrixXf::Zero(336, 100), state, 100);
     },
     "lstm_forward: hidden size is 100, expected 192"},
    {"LstmOfAWiderHiddenSize",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         korvelcore_v3::lstm_forward(*model, 0, 0, MatrixXf::Zero(336, 200), state, 200);
     },
     "lstm_forward: hidden size is 200, expected 192"},
    {"LstmWithACellOfAnotherWidth",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         // One entry of the state's nested cell array is resized. Every state array is checked
         // against the hidden size before the pass, so a cell of 191 rows is refused with its
         // indices named.
         state.lstm_cell[0][0][1][1].resize(191, 1);
         korvelcore_v3::lstm_forward(*model, 0, 0, MatrixXf::Zero(336, 192), state, 192);
     },
     "lstm_forward: lstm_cell[0][0][1][1] is (191, 1), expected (192, 1)"},
    {"LstmWithAHiddenStateOfAnotherWidth",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         // The call's first two numbers, 0 and 1, appear as the first two indices of the refused
         // entry. The same holds for every state-array case in this group.
         state.lstm_hidden[0][1][1][0].resize(191, 1);
         korvelcore_v3::lstm_forward(*model, 0, 1, MatrixXf::Zero(336, 192), state, 192);
     },
     "lstm_forward: lstm_hidden[0][1][1][0] is (191, 1), expected (192, 1)"},
    {"LstmWithADirectionOutputOneStepShort",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         // Each direction's output is kept as (336, 192), one row per step, so 335 rows are
         // refused.
         state.lstm_output_per_direction[0][0][1][0].resize(335, 192);
         korvelcore_v3::lstm_forward(*model, 0, 0, MatrixXf::Zero(336, 192), state, 192);
     },
     "lstm_forward: lstm_output_per_direction[0][0][1][0] is (335, 192), expected (336, 192)"},
    {"LstmWithAJoinedOutputOfAnotherWidth",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         // The joined output is two directions of 192 side by side, giving (336, 384), so 383
         // columns are refused.
         state.lstm_output[0][0][1].resize(336, 383);
         korvelcore_v3::lstm_forward(*model, 0, 0, MatrixXf::Zero(336, 192), state, 192);
     },
     "lstm_forward: lstm_output[0][0][1] is (336, 383), expected (336, 384)"},
    {"LstmWithAHiddenStateOneRowLong",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         state.lstm_hidden[0][0][0][1].resize(193, 1);
         korvelcore_v3::lstm_forward(*model, 0, 0, MatrixXf::Zero(336, 192), state, 192);
     },
     "lstm_forward: lstm_hidden[0][0][0][1] is (193, 1), expected (192, 1)"},
    {"LstmWithACellOfTwoColumns",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         // Hidden and cell entries must be single columns, so a (192, 2) cell is refused even
         // though its row count fits.
         state.lstm_cell[0][0][1][0].resize(192, 2);
         korvelcore_v3::lstm_forward(*model, 0, 0, MatrixXf::Zero(336, 192), state, 192);
     },
     "lstm_forward: lstm_cell[0][0][1][0] is (192, 2), expected (192, 1)"},
    {"LstmOfAThirdSubLayer",
     [] {
         auto model = v3_model();
         korvelcore_v3::deep_branch_state state;
         // A sub-layer of 2 is refused. Only 0 and 1 are accepted.
         korvelcore_v3::lstm_forward(*model, 0, 2, MatrixXf::Zero(336, 192), state, 192);
     },
     "lstm_forward: sub-layer is 2, expected 0 or 1"},
    {"LstmResetOfAPairThatDoesNotExist",
     [] {
         korvelcore_v3::deep_branch_state state;
         // Only encoder indices 0 and 1 have LSTM state to reset.
         korvelcore_v3::lstm_reset_zero(2, 0, state);
     },
     "lstm_reset_zero: encoder index is 2, expected 0 or 1"},

    // Local attention: its input, decay kernel and the five projections.
    {"LocalAttentionOneStepPastTheDecayKernel",
     local_attention_with(192, 337, [](attention_args &) {}),
     "local_attention: decay kernel is (4, 336), expected (4, at least 337)"},
    {"LocalAttentionDecayKernelOfThreeTerms",
     local_attention_with(192, 10, [](attention_args &a) { a.decay_kernel = zeros(3, 336); }),
     "local_attention: decay kernel is (3, 336), expected (4, at least 10)"},
    {"LocalAttentionDecayKernelOfFiveTerms",
     local_attention_with(192, 10, [](attention_args &a) { a.decay_kernel = zeros(5, 336); }),
     "local_attention: decay kernel is (5, 336), expected (4, at least 10)"},
    {"LocalAttentionOfAnotherChannelCount",
     local_attention_with(96, 10, [](attention_args &) {}),
     "local_attention: channel count is 96, expected 192 or 384"},
    {"LocalAttentionInputOfOtherChannels",
     local_attention_with(192, 10, [](attention_args &a) { a.x = zeros(1, 384, 10); }),
     "local_attention: input is (1, 384, 10), expected (B, 192, T)"},
    {"LocalAttentionContentWeightOfTwoTaps",
     local_attention_with(192, 10,
                          [](attention_args &a) { a.content_weight = zeros(192, 192, 2); }),
     "local_attention: content_weight is (192, 192, 2), expected (192, 192, 1)"},
    {"LocalAttentionQueryBiasOneShort",
     local_attention_with(192, 10, [](attention_args &a) { a.query_bias = zeros(191); }),
     "local_attention: query_bias is (191), expected (192)"},
    {"LocalAttentionKeyWeightOneRowShort",
     local_attention_with(192, 10, [](attention_args &a) { a.key_weight = zeros(191, 192, 1); }),
     "local_attention: key_weight is (191, 192, 1), expected (192, 192, 1)"},
    {"LocalAttentionDecayQueryOfOneHead",
     local_attention_with(192, 10,
                          [](attention_args &a) { a.query_decay_weight = zeros(4, 192, 1); }),
     "local_attention: query_decay_weight is (4, 192, 1), expected (16, 192, 1)"},
    {"LocalAttentionDecayQueryBiasOneShort",
     local_attention_with(192, 10, [](attention_args &a) { a.query_decay_bias = zeros(15); }),
     "local_attention: query_decay_bias is (15), expected (16)"},
    {"LocalAttentionProjectionBiasOneLong",
     local_attention_with(192, 10, [](attention_args &a) { a.proj_bias = zeros(193); }),
     "local_attention: proj_bias is (193), expected (192)"},
    {"LocalAttentionProjectionWeightOfOtherInputs",
     local_attention_with(192, 10, [](attention_args &a) { a.proj_weight = zeros(192, 191, 1); }),
     "local_attention: proj_weight is (192, 191, 1), expected (192, 192, 1)"},

    // The transformer layer: every matrix and vector at the tokens' width.
    {"EncoderLayerOfTwoSequences",
     encoder_layer_with([](encoder_args &a) { a.x = zeros(2, 5, 8); }),
     "common_encoder_layer: x is (2, 5, 8), expected (1, 5, 8)"},
    {"EncoderLayerKeysOfOtherWidth",
     encoder_layer_with([](encoder_args &a) { a.kv = zeros(1, 3, 9); }),
     "common_encoder_layer: kv is (1, 3, 9), expected (1, at least 1, 8)"},
    {"EncoderLayerKeysNarrowerThanTheQueries",
     encoder_layer_with([](encoder_args &a) { a.kv = zeros(1, 3, 7); }),
     "common_encoder_layer: kv is (1, 3, 7), expected (1, at least 1, 8)"},
    {"EncoderLayerOfNoKeys",
     encoder_layer_with([](encoder_args &a) { a.kv = zeros(1, 0, 8); }),
     "common_encoder_layer: kv is (1, 0, 8), expected (1, at least 1, 8)"},
    {"EncoderLayerKeysOfTwoSequences",
     encoder_layer_with([](encoder_args &a) { a.kv = zeros(2, 3, 8); }),
     "common_encoder_layer: kv is (2, 3, 8), expected (1, at least 1, 8)"},
    {"EncoderLayerKeysOfNoSequence",
     encoder_layer_with([](encoder_args &a) { a.kv = zeros(0, 3, 8); }),
     "common_encoder_layer: kv is (0, 3, 8), expected (1, at least 1, 8)"},
    {"EncoderLayerOfNoHeads",
     encoder_layer_with([](encoder_args &a) { a.num_heads = 0; }),
     "common_encoder_layer: head count is 0, expected a divisor of 8"},
    {"EncoderLayerHeadsThatDoNotDivideTheWidth",
     encoder_layer_with([](encoder_args &a) { a.num_heads = 3; }),
     "common_encoder_layer: head count is 3, expected a divisor of 8"},
    {"EncoderLayerQueryNormWeightShort",
     encoder_layer_with([](encoder_args &a) { a.norm_q_weight = zeros(7); }),
     "common_encoder_layer: norm_q_weight is (7), expected (8)"},
    {"EncoderLayerQueryNormBiasShort",
     encoder_layer_with([](encoder_args &a) { a.norm_q_bias = zeros(7); }),
     "common_encoder_layer: norm_q_bias is (7), expected (8)"},
    {"EncoderLayerKeyNormWeightShort",
     encoder_layer_with([](encoder_args &a) { a.norm_kv_weight = zeros(7); }),
     "common_encoder_layer: norm_kv_weight is (7), expected (8)"},
    {"EncoderLayerKeyNormBiasShort",
     encoder_layer_with([](encoder_args &a) { a.norm_kv_bias = zeros(7); }),
     "common_encoder_layer: norm_kv_bias is (7), expected (8)"},
    {"EncoderLayerInProjectionForKeysAndValuesOnly",
     encoder_layer_with([](encoder_args &a) { a.in_proj_weight = MatrixXf::Zero(16, 8); }),
     "common_encoder_layer: in_proj_weight is (16, 8), expected (24, 8)"},
    {"EncoderLayerInProjectionBiasShort",
     encoder_layer_with([](encoder_args &a) { a.in_proj_bias = VectorXf::Zero(23); }),
     "common_encoder_layer: in_proj_bias is (23), expected (24)"},
    {"EncoderLayerOutProjectionOfOtherInputs",
     encoder_layer_with([](encoder_args &a) { a.out_proj_weight = MatrixXf::Zero(8, 7); }),
     "common_encoder_layer: out_proj_weight is (8, 7), expected (8, 8)"},
    {"EncoderLayerOutProjectionOfMoreOutputs",
     encoder_layer_with([](encoder_args &a) { a.out_proj_weight = MatrixXf::Zero(9, 8); }),
     "common_encoder_layer: out_proj_weight is (9, 8), expected (8, 8)"},
    {"EncoderLayerOutProjectionBiasShort",
     encoder_layer_with([](encoder_args &a) { a.out_proj_bias = VectorXf::Zero(7); }),
     "common_encoder_layer: out_proj_bias is (7), expected (8)"},
    {"EncoderLayerAttentionScaleShort",
     encoder_layer_with([](encoder_args &a) { a.gamma_1 = VectorXf::Zero(7); }),
     "common_encoder_layer: gamma_1 is (7), expected (8)"},
    {"EncoderLayerFeedForwardNormWeightShort",
     encoder_layer_with([](encoder_args &a) { a.norm_ff_weight = zeros(7); }),
     "common_encoder_layer: norm_ff_weight is (7), expected (8)"},
    {"EncoderLayerFeedForwardNormBiasShort",
     encoder_layer_with([](encoder_args &a) { a.norm_ff_bias = zeros(7); }),
     "common_encoder_layer: norm_ff_bias is (7), expected (8)"},
    {"EncoderLayerFirstLinearOfOtherInputs",
     encoder_layer_with([](encoder_args &a) { a.linear1_weight = MatrixXf::Zero(16, 7); }),
     "common_encoder_layer: linear1_weight is (16, 7), expected (16, 8)"},
    {"EncoderLayerFirstLinearBiasShort",
     encoder_layer_with([](encoder_args &a) { a.linear1_bias = VectorXf::Zero(15); }),
     "common_encoder_layer: linear1_bias is (15), expected (16)"},
    {"EncoderLayerSecondLinearOfAnotherFeedForwardWidth",
     encoder_layer_with([](encoder_args &a) { a.linear2_weight = MatrixXf::Zero(8, 12); }),
     "common_encoder_layer: linear2_weight is (8, 12), expected (8, 16)"},
    {"EncoderLayerSecondLinearOfMoreInputs",
     encoder_layer_with([](encoder_args &a) { a.linear2_weight = MatrixXf::Zero(8, 17); }),
     "common_encoder_layer: linear2_weight is (8, 17), expected (8, 16)"},
    {"EncoderLayerSecondLinearBiasShort",
     encoder_layer_with([](encoder_args &a) { a.linear2_bias = VectorXf::Zero(7); }),
     "common_encoder_layer: linear2_bias is (7), expected (8)"},
    {"EncoderLayerFeedForwardScaleShort",
     encoder_layer_with([](encoder_args &a) { a.gamma_2 = VectorXf::Zero(7); }),
     "common_encoder_layer: gamma_2 is (7), expected (8)"},
    {"EncoderLayerClosingNormWeightShort",
     encoder_layer_with([](encoder_args &a) { a.norm_out_weight = zeros(7); }),
     "common_encoder_layer: norm_out_weight is (7), expected (8)"},
    {"EncoderLayerClosingNormBiasShort",
     encoder_layer_with([](encoder_args &a) { a.norm_out_bias = zeros(7); }),
     "common_encoder_layer: norm_out_bias is (7), expected (8)"},

    // The cross-transformer and the segment passes around it.
    {"CrossTransformerOfAModelNeverLoaded",
     [] { crosstransformer_of(korvelcore::korvel_model(), 512, 512); },
     "apply_crosstransformer: cross-transformer is missing, expected one of width 512, as "
     "loading makes it"},
    {"CrossTransformerNarrowerThanTheFrequencyTokens",
     [] {
         // The six-source transformer has width 384, so frequency tokens of 512 channels are
         // refused, while time tokens of 384 would fit.
         korvelcore::korvel_model model;
         model.crosstransformer = std::make_unique<korvelcore::korvel_crosstransformer_6s>();
         crosstransformer_of(model, 512, 384);
     },
     "apply_crosstransformer: x is (512, 8, 4), expected (384, 8, 4)"},
    {"CrossTransformerTimeTokensOfOtherWidth",
     [] {
         korvelcore::korvel_model model;
         model.crosstransformer = std::make_unique<korvelcore::korvel_crosstransformer_6s>();
         // Here the frequency tokens fit, so the time tokens are checked next: 512 against 384.
         crosstransformer_of(model, 384, 512);
     },
     "apply_crosstransformer: xt is (1, 512, 16), expected (1, 384, 16)"},
    {"CrossTransformerTimeTokensOfTwoItems",
     [] {
         korvelcore::korvel_model model;
         model.crosstransformer = std::make_unique<korvelcore::korvel_crosstransformer_6s>();
         // Both widths fit, so only the time batch of 2 is refused. It must be 1.
         crosstransformer_of(model, 384, 384, 2);
     },
     "apply_crosstransformer: xt is (2, 384, 16), expected (1, 384, 16)"},
    {"PositionalEmbeddingOfAWidthNotAMultipleOfFour",
     [] {
         korvelcore::korvel_model model;
         // A base transformer of width 6 passes the width checks, because both token widths are 6.
         // The refusal comes from the positional encoding, whose message names no function.
         model.crosstransformer = std::make_unique<korvelcore::crosstransformer_base>(6, 18, 4);
         crosstransformer_of(model, 6, 6);
     },
     "Cannot use sin/cos positional encoding with odd dimension"},
    {"SixSourceSegmentPassHoldingTheFourSourceTransformer",
     [] { segment_pass_holding<korvelcore::korvel_crosstransformer_4s>(false); },
     "model_inference: cross-transformer is the four-source one (width 512), expected the "
     "six-source one (width 384), as loading makes it"},
    {"FourSourceSegmentPassHoldingTheSixSourceTransformer",
     [] { segment_pass_holding<korvelcore::korvel_crosstransformer_6s>(true); },
     "model_inference: cross-transformer is the six-source one (width 384), expected the "
     "four-source one (width 512), as loading makes it"},

    // Encoder and decoder levels.
    {"FreqEncoderLevelFour",
     [] {
         // The model is never loaded, so level 4 must be refused before any weight is read. The
         // input shape is irrelevant to this check.
         korvelcore::korvel_model model;
         Tensor<float, 3> out;
         korvelcore::apply_freq_encoder(model, 4, zeros(4, 8, 2), out);
     },
     "apply_freq_encoder: level is 4, expected 0 to 3"},
    {"TimeEncoderLevelFour",
     [] {
         korvelcore::korvel_model model;
         Tensor<float, 3> out;
         korvelcore::apply_time_encoder(model, 4, zeros(1, 2, 8), out);
     },
     "apply_time_encoder: level is 4, expected 0 to 3"},
    {"FreqDecoderLevelFour",
     [] {
         korvelcore::korvel_model model;
         Tensor<float, 3> out;
         korvelcore::apply_freq_decoder(model, 4, zeros(48, 8, 2), out, zeros(48, 8, 2));
     },
     "apply_freq_decoder: level is 4, expected 0 to 3"},
    {"TimeDecoderLevelFour",
     [] {
         korvelcore::korvel_model model;
         Tensor<float, 3> out;
         korvelcore::apply_time_decoder(model, 4, zeros(1, 48, 8), out, zeros(1, 48, 8));
     },
     "apply_time_decoder: level is 4, expected 0 to 3"},
    {"FreqDecoderSkipOfOtherFrames",
     [] {
         korvelcore::korvel_model model;
         Tensor<float, 3> out;
         // The skip connection must match the decoder input exactly, so 19 frames are refused
         // against 20.
         korvelcore::apply_freq_decoder(model, 0, zeros(384, 8, 20), out, zeros(384, 8, 19));
     },
     "apply_freq_decoder: skip is (384, 8, 19), expected (384, 8, 20)"},
    {"TimeDecoderSkipOneStepShort",
     [] {
         korvelcore::korvel_model model;
         Tensor<float, 3> out;
         // One step short in the skip is refused against the input's 1344 steps.
         korvelcore::apply_time_decoder(model, 0, zeros(1, 384, 1344), out, zeros(1, 384, 1343));
     },
     "apply_time_decoder: skip is (1, 384, 1343), expected (1, 384, 1344)"},
    {"V3FreqEncoderLevelFour",
     [] {
         Tensor<float, 3> out;
         // The temporary model from `v3_model()` lives until the end of the full expression, which
         // covers the whole call.
         korvelcore_v3::apply_freq_encoder_v3(*v3_model(), 4, zeros(4, 8, 2), out);
     },
     "apply_freq_encoder_v3: level is 4, expected 0 to 3"},
    {"V3TimeEncoderLevelFour",
     [] {
         Tensor<float, 3> out;
         korvelcore_v3::apply_time_encoder_v3(*v3_model(), 4, zeros(1, 2, 8), out);
     },
     "apply_time_encoder_v3: level is 4, expected 0 to 3"},
    {"FreqEncoder4TimeBranchOfOtherSteps",
     [] {
         auto buffers = std::make_unique<korvelcore_v3::korvel_v3_segment_buffers>();
         Tensor<float, 3> out;
         // The time branch must have as many steps as the frequency input has frames, so 9 steps
         // are refused against 10.
         korvelcore_v3::apply_freq_encoder_4(*v3_model(), zeros(384, 8, 10), zeros(1, 768, 9),
                                             out, *buffers);
     },
     "apply_freq_encoder_4: x_time is (1, 768, 9), expected (1, 768, 10)"},
    {"SharedDecoder0SkipOneStepShort",
     [] {
         Tensor<float, 3> out;
         // The skip must have 1536 channels and at least 168 steps. The fitting case
         // SharedDecoder0OfItsShortestSkip runs with exactly 168.
         korvelcore_v3::apply_shared_decoder_0(*v3_model(), out, zeros(1, 1536, 167));
     },
     "apply_shared_decoder_0: skip is (1, 1536, 167), expected (B, 1536, at least 168)"},
    {"SharedDecoder0SkipOfOtherChannels",
     [] {
         Tensor<float, 3> out;
         // With the step count fitting, a channel count of half the required 1536 is refused.
         korvelcore_v3::apply_shared_decoder_0(*v3_model(), out, zeros(1, 768, 168));
     },
     "apply_shared_decoder_0: skip is (1, 768, 168), expected (B, 1536, at least 168)"},
    {"SharedDecoder0SkipOfMoreChannels",
     [] {
         Tensor<float, 3> out;
         korvelcore_v3::apply_shared_decoder_0(*v3_model(), out, zeros(1, 3072, 168));
     },
     "apply_shared_decoder_0: skip is (1, 3072, 168), expected (B, 1536, at least 168)"},
    {"FreqDecoder1SkipOfOtherFrames",
     [] {
         Tensor<float, 3> out;
         // The skip here is laid out as (768, 1, frames) and must match the input's 10 frames, so
         // 9 are refused.
         korvelcore_v3::apply_freq_decoder_1(*v3_model(), zeros(1, 768, 10), out,
                                             zeros(768, 1, 9));
     },
     "apply_freq_decoder_1: skip is (768, 1, 9), expected (768, 1, 10)"},
    {"TimeDecoder0OutOneStepTooLong",
     [] {
         Tensor<float, 3> out = zeros(1, 384, 43);
         // The output tensor arrives already sized, and its length must fit within what the crop
         // allows: 1 to 42 for this input, so 43 is refused.
         korvelcore_v3::apply_time_decoder_0(*v3_model(), zeros(768, 1, 10), out);
     },
     "apply_time_decoder_0: out's length is 43, expected 1 to 42"},
    {"CommonDecoderBranchTwo",
     [] {
         Tensor<float, 3> out = zeros(1, 192, 42);
         // The argument order after the model is branch, level, input, out, skip. Only branches 0
         // and 1 exist.
         korvelcore_v3::apply_common_decoder(*v3_model(), 2, 0, zeros(1, 384, 10), out,
                                             zeros(1, 384, 10));
     },
     "apply_common_decoder: branch is 2, expected 0 or 1"},
    {"CommonDecoderLevelFour",
     [] {
         Tensor<float, 3> out = zeros(1, 24, 42);
         // Level 4 is refused. The input and skip are given 48 channels, so that any other
         // argument would fit.
         korvelcore_v3::apply_common_decoder(*v3_model(), 1, 4, zeros(1, 48, 10), out,
                                             zeros(1, 48, 10));
     },
     "apply_common_decoder: level is 4, expected 0 to 3"},
    {"CommonDecoderSkipOfOtherLength",
     [] {
         Tensor<float, 3> out = zeros(1, 192, 42);
         // The skip must match the input exactly, so 9 steps are refused against 10.
         korvelcore_v3::apply_common_decoder(*v3_model(), 1, 0, zeros(1, 384, 10), out,
                                             zeros(1, 384, 9));
     },
     "apply_common_decoder: skip is (1, 384, 9), expected (1, 384, 10)"},
    {"CommonDecoderOutOneRowTooMany",
     [] {
         Tensor<float, 3> out = zeros(192, 35, 2);
         // On branch 0 the input is (384, 8, 2), and the output may have 1 to 34 rows, so 35 are
         // refused. CommonDecoderOutOfAllTheRowsTheCropAllows runs with 34.
         korvelcore_v3::apply_common_decoder(*v3_model(), 0, 0, zeros(384, 8, 2), out,
                                             zeros(384, 8, 2));
     },
     "apply_common_decoder: out's row count is 35, expected 1 to 34"},
    {"CommonDecoderOutOneStepTooLong",
     [] {
         Tensor<float, 3> out = zeros(1, 192, 43);
         // On branch 1 the output length may be 1 to 42, so 43 is refused, as in
         // apply_time_decoder_0.
         korvelcore_v3::apply_common_decoder(*v3_model(), 1, 0, zeros(1, 384, 10), out,
                                             zeros(1, 384, 10));
     },
     "apply_common_decoder: out's length is 43, expected 1 to 42"},

    // Forward passes and drivers.
    {"StftOfAWaveformOfAnotherLength",
     [] {
         // The buffers are built for 5000 samples, and the waveform must keep that length, so a
         // waveform of 4000 samples put in afterwards is refused.
         korvelcore::stft_buffers stft(5000);
         stft.stereo_waveform = MatrixXf::Zero(2, 4000);
         korvelcore::stft(stft);
     },
     "stft: waveform is (2, 4000), expected (2, 5000)"},
    {"IstftOfASpectrogramOfOtherFrames",
     [] {
         korvelcore::stft_buffers stft(5000);
         // The spectrogram's frame count must be the one these buffers were built for, 5 here, so
         // a spectrogram resized to 3 frames is refused.
         stft.spectrogram.resize(2, 2049, 3);
         korvelcore::istft(stft);
     },
     "istft: spectrogram is (2, 2049, 3), expected (2, 2049, 5)"},
    {"SegmentPassWithStftBuffersOfAnotherLength",
     [] {
         korvelcore::korvel_model model;
         model.is_four_source = true;
         auto buffers = std::make_unique<korvelcore::korvel_segment_buffers>(4);
         korvelcore::stft_buffers stft(400000);
         // The buffers themselves are correct for four sources; only the STFT length is wrong,
         // 400000 against 347136. This check comes before the check for the cross-transformer.
         korvelcore::model_inference(model, *buffers, stft, quiet, 0.0f, 1.0f);
     },
     "model_inference: STFT buffers' length is 400000, expected 347136"},
    {"SegmentPassWithShorterStftBuffers",
     [] {
         korvelcore::korvel_model model;
         model.is_four_source = true;
         auto buffers = std::make_unique<korvelcore::korvel_segment_buffers>(4);
         korvelcore::stft_buffers stft(347135);
         // One sample short is refused in the same way as a longer length.
         korvelcore::model_inference(model, *buffers, stft, quiet, 0.0f, 1.0f);
     },
     "model_inference: STFT buffers' length is 347135, expected 347136"},
    {"SegmentPassOfAModelNeverLoaded",
     [] {
         korvelcore::korvel_model model;
         model.is_four_source = true;
         auto buffers = std::make_unique<korvelcore::korvel_segment_buffers>(4);
         // Taking the STFT length from the padded mix makes every buffer check pass, so the
         // model's lack of a cross-transformer is what gets refused.
         korvelcore::stft_buffers stft(buffers->padded_mix.cols());
         korvelcore::model_inference(model, *buffers, stft, quiet, 0.0f, 1.0f);
     },
     "model_inference: cross-transformer is missing, expected the four-source one (width 512), "
     "as loading makes it"},
    {"SegmentPassWithAnotherPad",
     segment_pass_with(true, 4, [](korvel_segment_buffers &b) { b.pad = 1535; }),
     "model_inference: pad is 1535, expected 1536"},
    {"SegmentPassWithALongerPad",
     segment_pass_with(true, 4, [](korvel_segment_buffers &b) { b.pad = 1537; }),
     "model_inference: pad is 1537, expected 1536"},
    {"SegmentPassWithAnotherEndPad",
     segment_pass_with(true, 4, [](korvel_segment_buffers &b) { b.pad_end = 1621; }),
     "model_inference: pad_end is 1621, expected 1620"},
    {"SegmentPassWithAShorterEndPad",
     segment_pass_with(true, 4, [](korvel_segment_buffers &b) { b.pad_end = 1619; }),
     "model_inference: pad_end is 1619, expected 1620"},
    {"SegmentPassWithAPaddedMixOneShort",
     segment_pass_with(true, 4, [](korvel_segment_buffers &b) { b.padded_mix.resize(2, 347135); }),
     "model_inference: padded_mix is (2, 347135), expected (2, 347136)"},
    {"SegmentPassWithAFrequencyInputOfOtherFrames",
     segment_pass_with(true, 4, [](korvel_segment_buffers &b) { b.x.resize(4, 2048, 335); }),
     "model_inference: x is (4, 2048, 335), expected (4, 2048, 336)"},
    {"SegmentPassWithATimeInputOneShort",
     segment_pass_with(true, 4, [](korvel_segment_buffers &b) { b.xt.resize(1, 2, 343979); }),
     "model_inference: xt is (1, 2, 343979), expected (1, 2, 343980)"},
    {"SixSourceSegmentPassOnFourSourceBuffers",
     segment_pass_with(false, 4, [](korvel_segment_buffers &) {}),
     "model_inference: targets_out is (4, 2, 343980), expected (6, 2, 343980)"},
    {"V3SegmentPassWithAMixOfAnotherLength",
     [] {
         // The v3 model is default-constructed and never loaded, like the one `v3_model()`
         // returns.
         auto model = std::make_unique<korvelcore_v3::korvel_v3_model>();
         auto buffers = std::make_unique<korvelcore_v3::korvel_v3_segment_buffers>();
         buffers->mix.resize(2, 400000);
         // The STFT length comes from the buffers' own padded segment length, so the mix of 400000
         // samples is the only mismatch. It must be 343980.
         korvelcore::stft_buffers stft(buffers->padded_segment_samples);
         korvelcore_v3::model_v3_inference(*model, *buffers, stft, quiet, 0.0f, 1.0f);
     },
     "model_v3_inference: mix is (2, 400000), expected (2, 343980)"},
    {"V3SegmentPassWithAnOutputOfOtherFrames",
     v3_segment_pass_with([](korvel_v3_segment_buffers &b) { b.x_out.resize(16, 2048, 335); }),
     "model_v3_inference: x_out is (16, 2048, 335), expected (16, 2048, 336)"},
    {"V3SegmentPassWithATimeOutputOneShort",
     v3_segment_pass_with([](korvel_v3_segment_buffers &b) { b.xt_out.resize(1, 8, 343979); }),
     "model_v3_inference: xt_out is (1, 8, 343979), expected (1, 8, 343980)"},
    {"V3SegmentPassWithAnLstmCellOfAnotherWidth",
     v3_segment_pass_with(
         [](korvel_v3_segment_buffers &b) { b.lstm_cell[1][1][1][1].resize(383, 1); }),
     "model_v3_inference: lstm_cell[1][1][1][1] is (383, 1), expected (384, 1)"},
    {"V3SegmentPassWithADecayKernelOneShort",
     v3_segment_pass_with([](korvel_v3_segment_buffers &b) { b.decay_kernel.resize(4, 335); }),
     "model_v3_inference: decay kernel is (4, 335), expected (4, 336)"},
    {"ChunkOfOneChannel",
     [] {
         korvelcore::korvel_model model;
         // The audio must be stereo, with two rows; one channel is refused before any work.
         korvelcore::korvel_inference(model, MatrixXf::Zero(1, 1000), quiet);
     },
     "korvel_inference: audio is (1, 1000), expected (2, 1000)"},
    {"V3ChunkOfThreeChannels",
     [] {
         auto model = std::make_unique<korvelcore_v3::korvel_v3_model>();
         korvelcore_v3::korvel_v3_inference(*model, MatrixXf::Zero(3, 1000), quiet);
     },
     "korvel_v3_inference: audio is (3, 1000), expected (2, 1000)"},
    {"TrackOnNoThread",
     [] {
         korvelcore::korvel_model model;
         // Zero threads are refused, and at least one is required. The audio is correctly stereo
         // here.
         korvelcorethreaded::threaded_inference(model, MatrixXf::Zero(2, 1000), 0, "");
     },
     "threaded_inference: thread count is 0, expected at least 1"},
    {"V3TrackOfOneChannel",
     [] {
         auto model = std::make_unique<korvelcore_v3::korvel_v3_model>();
         // Two threads fit, so the single-channel audio is what is refused.
         korvelcorethreaded_v3::threaded_inference(*model, MatrixXf::Zero(1, 1000), 2, "");
     },
     "threaded_inference: audio is (1, 1000), expected (2, 1000)"},
};

// At the limits of the refusals above: the largest (or shortest) call that fits, which must run
// to the end.
struct fitting_case {
    // A call at one limit of a refusal above: it differs from the refused call only in the size
    // that was refused.
    const char *name;
    std::function<void()> call;
};
// As with `wrong_size_case`, gtest finds this by argument-dependent lookup and prints the name in
// failure reports.
void PrintTo(const fitting_case &c, std::ostream *os) { *os << c.name; }

// Each entry must return normally without printing to standard error, which shows that the
// refusal's limit is inclusive.
const fitting_case fitting_sizes[] = {
    {"Conv1dOfItsShortestInput",
     [] { korvelcore::conv1d<1, 1, 8, 4, 0, 1>(zeros(1, 1, 5), zeros(1, 1, 8), zeros(1)); }},
    {"Conv2dOfItsShortestInput",
     [] {
         // Five rows is the row count Conv2dOneRowTooShort asked for, and a single column is the
         // fewest allowed.
         korvelcore::conv2d<1, 1, 8, 1, 4, 1, 0, 0, 1, 1>(zeros(1, 5, 1), zeros(1, 1, 8, 1),
                                                          zeros(1));
     }},
    {"PatchMatrixOfItsShortestInput",
     [] { korvelcore::im2col<8, 1, 4, 1, 0, 0, 1, 1>(zeros(1, 5, 1)); }},
    {"GroupNormOfOneGroupPerChannel",
     [] { korvelcore::group_norm(zeros(1, 8, 5), zeros(8), zeros(8), 8, 1e-5f); }},
    {"PooledGroupNormOfOneGroupPerChannel",
     [] {
         // Eight groups over eight channels is the top of the range 1 to C.
         korvelcore_v3::groupnorm::generalized_group_norm(zeros(1, 8, 5), zeros(8), zeros(8), 8,
                                                          1e-5f, identity);
     }},
    {"DconvCropOfOneStep",
     [] {
         korvelcore::korvel_model model;
         Tensor<float, 3> x = zeros(1, 48, 100);
         // A crop of one step is the shortest allowed; a crop of zero is refused above.
         korvelcore::apply_dconv(model, x, 1, 0, 0, 1);
     }},
    {"DconvCropOfTheWholeInput",
     [] {
         korvelcore::korvel_model model;
         Tensor<float, 3> x = zeros(1, 48, 100);
         // A crop of the whole input is the longest allowed; one step more is refused above.
         korvelcore::apply_dconv(model, x, 1, 0, 0, 100);
     }},
    {"DconvV3CropOfTheWholeInput",
     [] {
         auto model = v3_model();
         Tensor<float, 3> x = zeros(1, 48, 100);
         // The v3 dconv takes branch, level and crop, and runs with a crop equal to the 100 input
         // steps.
         korvelcore_v3::apply_dconv_v3(*model, x, 1, 0, 100);
     }},
    {"LocalAttentionAsLongAsTheDecayKernel",
     local_attention_with(192, 336, [](attention_args &) {})},
    {"EncoderLayerOfOneHeadPerChannel",
     encoder_layer_with([](encoder_args &a) { a.num_heads = 8; })},
    {"EncoderLayerOfOneHead", encoder_layer_with([](encoder_args &a) { a.num_heads = 1; })},
    {"EncoderLayerOfOneKey",
     encoder_layer_with([](encoder_args &a) { a.kv = zeros(1, 1, 8); })},
    {"SharedDecoder0OfItsShortestSkip",
     [] {
         // An empty output tensor is passed in, which shows that this decoder sizes its own
         // output.
         Tensor<float, 3> out;
         korvelcore_v3::apply_shared_decoder_0(*v3_model(), out, zeros(1, 1536, 168));
     }},
    {"TimeDecoder0OutAsLongAsTheCropAllows",
     [] {
         // An output length of 42 is the most this crop allows; 43 is refused above.
         Tensor<float, 3> out = zeros(1, 384, 42);
         korvelcore_v3::apply_time_decoder_0(*v3_model(), zeros(768, 1, 10), out);
     }},
    {"CommonDecoderOutOfAllTheRowsTheCropAllows",
     [] {
         // The output has 34 rows, the most allowed for a (384, 8, 2) input on branch 0; 35 is
         // refused above.
         Tensor<float, 3> out = zeros(192, 34, 2);
         korvelcore_v3::apply_common_decoder(*v3_model(), 0, 0, zeros(384, 8, 2), out,
                                             zeros(384, 8, 2));
     }},
    {"CommonDecoderOutAsLongAsTheCropAllows",
     [] {
         // An output length of 42 on branch 1 is the most allowed; 43 is refused above.
         Tensor<float, 3> out = zeros(1, 192, 42);
         korvelcore_v3::apply_common_decoder(*v3_model(), 1, 0, zeros(1, 384, 10), out,
                                             zeros(1, 384, 10));
     }},
};

} // namespace

// The suite name ends in DeathTest, so gtest runs these suites before other tests, as gtest
// advises for death tests.
class WrongSizeDeathTest : public testing::TestWithParam<wrong_size_case> {};

TEST_P(WrongSizeDeathTest, IsRefusedWithItsMessage) {
    const wrong_size_case &c = GetParam();
    // The call runs in a child process. If it returns instead of exiting, gtest counts that as a
    // failure, as it does a different exit status or any standard error beyond the message line.
    EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), whole_line(c.message));
}

// Each test is named EntryPoints/WrongSizeDeathTest.IsRefusedWithItsMessage/ followed by the
// case's name, so a failure points at its table entry.
INSTANTIATE_TEST_SUITE_P(EntryPoints, WrongSizeDeathTest, testing::ValuesIn(wrong_sizes),
                         [](const testing::TestParamInfo<wrong_size_case> &info) {
                             return std::string(info.param.name);
                         });

// Run in a child like the refusals, so that a refusal shows as this call's failure.
class FittingSizeDeathTest : public testing::TestWithParam<fitting_case> {};

// EXPECT_EXIT requires the child to end, so a call that returns normally is followed by exit(0). A
// refusal instead gives status 1 and a printed line, and either fails the test.
TEST_P(FittingSizeDeathTest, RunsToTheEnd) {
    // "^$" accepts only empty standard error, so a fitting call must print nothing at all, not
    // even a progress report.
    EXPECT_EXIT(
        {
            GetParam().call();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

// The Limits prefix keeps these names apart from the EntryPoints refusals in gtest's output.
INSTANTIATE_TEST_SUITE_P(Limits, FittingSizeDeathTest, testing::ValuesIn(fitting_sizes),
                         [](const testing::TestParamInfo<fitting_case> &info) {
                             return std::string(info.param.name);
                         });
