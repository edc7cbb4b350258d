/*
 * Builds the ordered record list of a korvel_model: each entry pairs a file tensor name with a
 * pointer into the model and a value_kind. prepare_korvel_model must run first, because it sets
 * is_four_source, sizes the last decoders and installs the cross-transformer that
 * korvel_tensor_table dereferences and downcasts by that flag. Entries hold raw pointers into the
 * model and its cross-transformer, so a table built before a later prepare call must not be used
 * after it. target_size and target_extents dispatch on the variant to report a target's float
 * count and shape.
 */
#include "model/tensor_table.hpp"

namespace korvelcore {

long long target_size(const tensor_target &target) {
    // Every alternative is a pointer whose pointee has size(), so one generic lambda covers all
    // five; for an Eigen Tensor this is the product of its dimensions, e.g. Tensor<float, 4>(48,
    // 24, 8, 1) gives 9216.
    return std::visit([](auto *t) -> long long { return t->size(); }, target);
}

namespace {
// Copies the Eigen dimension array in its own order, e.g. Tensor<float, 3>(48, 12, 8) gives {48,
// 12, 8}; N is deduced from the argument.
template <int N> std::vector<long long> extents_of(const Tensor<float, N> &t) {
    return std::vector<long long>(t.dimensions().begin(), t.dimensions().end());
}
// A vector reports a single extent, its length.
std::vector<long long> extents_of(const VectorXf &v) { return {v.size()}; }
// A matrix reports rows before columns.
std::vector<long long> extents_of(const MatrixXf &m) { return {m.rows(), m.cols()}; }
} // namespace

std::vector<long long> target_extents(const tensor_target &target) {
    // Overload resolution picks the matching extents_of for each alternative at compile time; the
    // template takes all three Tensor ranks.
    return std::visit([](auto *t) { return extents_of(*t); }, target);
}

// Only the six-source path re-allocates; with four sources the level-3 decoder tensors are left as
// they already are.
void prepare_korvel_model(korvel_model &model, bool four_source) {
    model.is_four_source = four_source;
    if (!four_source) {
        // Six outputs: 4 S = 24 spectral and 2 S = 12 waveform channels.
        model.decoder_conv_tr_weight[3] = Tensor<float, 4>(48, 24, 8, 1);
        model.decoder_conv_tr_bias[3] = Tensor<float, 1>(24);
        // The time decoder's last transposed convolution gets 12 output channels to match the
        // six-source waveform output.
        model.tdecoder_conv_tr_weight[3] = Tensor<float, 3>(48, 12, 8);
        model.tdecoder_conv_tr_bias[3] = Tensor<float, 1>(12);
    }
    // The old object (if any) goes only once the new one is in place.
    std::unique_ptr<crosstransformer_base> ct;
    // The concrete type chosen here is what the static_cast in korvel_tensor_table relies on, so
    // it must agree with is_four_source set above.
    if (four_source)
        ct = std::make_unique<korvel_crosstransformer_4s>();
    else
        ct = std::make_unique<korvel_crosstransformer_6s>();
    // After the swap the model owns the new transformer and ct holds the previous one, which is
    // destroyed when ct leaves scope.
    model.crosstransformer.swap(ct);
}

std::vector<tensor_entry> korvel_tensor_table(korvel_model &m) {
    using K = value_kind;
    std::vector<tensor_entry> t;
    // Entries are appended in call order, and that order is the file's record order, so moving an
    // add call changes which member each record fills.
    auto add = [&t](std::string name, tensor_target target, K kind) {
        t.push_back({std::move(name), target, kind});
    };

    // Groups 1 to 4: per prefix and level, the four conv (conv_tr) and rewrite names, then the
    // residual branch of sub-layers 0 and 1.
    const char *prefixes[4] = {"encoder.", "decoder.", "tencoder.", "tdecoder."};
    for (int g = 0; g < 4; ++g) {
        // Groups 0 and 1 are the frequency encoder and decoder, 2 and 3 the time ones, so g / 2
        // and g % 2 index the shared dconv arrays.
        const int branch = g / 2; // 0 frequency, 1 time
        const int side = g % 2;   // 0 encoder, 1 decoder
        for (int i = 0; i < 4; ++i) {
            // For example g = 3, i = 2 gives "tdecoder.2".
            const std::string p = prefixes[g] + std::to_string(i);
            switch (g) {
            case 0:
                add(p + ".conv.weight", &m.encoder_conv_weight[i], K::weight);
                add(p + ".conv.bias", &m.encoder_conv_bias[i], K::bias);
                add(p + ".rewrite.weight", &m.encoder_rewrite_weight[i], K::weight);
                add(p + ".rewrite.bias", &m.encoder_rewrite_bias[i], K::bias);
                break;
            case 1:
                add(p + ".conv_tr.weight", &m.decoder_conv_tr_weight[i], K::weight_tr);
                add(p + ".conv_tr.bias", &m.decoder_conv_tr_bias[i], K::bias);
                add(p + ".rewrite.weight", &m.decoder_rewrite_weight[i], K::weight);
                add(p + ".rewrite.bias", &m.decoder_rewrite_bias[i], K::bias);
                break;
            case 2:
                add(p + ".conv.weight", &m.tencoder_conv_weight[i], K::weight);
                add(p + ".conv.bias", &m.tencoder_conv_bias[i], K::bias);
                add(p + ".rewrite.weight", &m.tencoder_rewrite_weight[i], K::weight);
                add(p + ".rewrite.bias", &m.tencoder_rewrite_bias[i], K::bias);
                break;
            default:
                add(p + ".conv_tr.weight", &m.tdecoder_conv_tr_weight[i], K::weight_tr);
                add(p + ".conv_tr.bias", &m.tdecoder_conv_tr_bias[i], K::bias);
                add(p + ".rewrite.weight", &m.tdecoder_rewrite_weight[i], K::weight);
                add(p + ".rewrite.bias", &m.tdecoder_rewrite_bias[i], K::bias);
                break;
            }
            // For example "decoder.1" (side 1, i = 1) reads its residual branch into
            // dconv_*[0][1][2][j], while "encoder.1" uses level 1.
            const int k = side == 0 ? i : 3 - i; // decoder i works at level 3 - i
            for (int j = 0; j < 2; ++j) {
                const std::string q = p + ".dconv.layers." + std::to_string(j);
                add(q + ".0.weight", &m.dconv_conv1_weight[branch][side][k][j], K::weight);
                add(q + ".0.bias", &m.dconv_conv1_bias[branch][side][k][j], K::bias);
                add(q + ".1.weight", &m.dconv_norm1_weight[branch][side][k][j], K::norm_weight);
                add(q + ".1.bias", &m.dconv_norm1_bias[branch][side][k][j], K::norm_bias);
                add(q + ".3.weight", &m.dconv_conv2_weight[branch][side][k][j], K::weight);
                add(q + ".3.bias", &m.dconv_conv2_bias[branch][side][k][j], K::bias);
                add(q + ".4.weight", &m.dconv_norm2_weight[branch][side][k][j], K::norm_weight);
                add(q + ".4.bias", &m.dconv_norm2_bias[branch][side][k][j], K::norm_bias);
                // Each prefix and level yields 4 + 2 × 9 = 22 entries, so groups 1 to 4 give 16 ×
                // 22 = 352.
                add(q + ".6.scale", &m.dconv_scale[branch][side][k][j], K::scale);
            }
        }
    }

    // Group 5.
    add("freq_emb.embedding.weight", &m.freq_emb_embedding_weight, K::embedding);

    // Requires prepare_korvel_model to have installed a cross-transformer; this dereference is not
    // checked.
    crosstransformer_base &ct = *m.crosstransformer;

    // Group 6: only the four-source transformer has channel samplers.
    if (m.is_four_source) {
        // The cast is unchecked and is correct only because prepare_korvel_model sets
        // is_four_source and the transformer type together.
        auto &c4 = static_cast<korvel_crosstransformer_4s &>(ct);
        add("channel_upsampler.weight", &c4.channel_upsampler_weight, K::weight);
        add("channel_upsampler.bias", &c4.channel_upsampler_bias, K::bias);
        add("channel_downsampler.weight", &c4.channel_downsampler_weight, K::weight);
        add("channel_downsampler.bias", &c4.channel_downsampler_bias, K::bias);
        add("channel_upsampler_t.weight", &c4.channel_upsampler_t_weight, K::weight);
        add("channel_upsampler_t.bias", &c4.channel_upsampler_t_bias, K::bias);
        add("channel_downsampler_t.weight", &c4.channel_downsampler_t_weight, K::weight);
        add("channel_downsampler_t.bias", &c4.channel_downsampler_t_bias, K::bias);
    }

    // Group 7.
    add("crosstransformer.norm_in.weight", &ct.norm_in_weight, K::norm_weight);
    add("crosstransformer.norm_in.bias", &ct.norm_in_bias, K::norm_bias);
    add("crosstransformer.norm_in_t.weight", &ct.norm_in_t_weight, K::norm_weight);
    add("crosstransformer.norm_in_t.bias", &ct.norm_in_t_bias, K::norm_bias);

    // Group 8: even layers self-attention (index L/2 + 3t), odd layers cross-attention
    // (index (L-1)/2 + 2t); frequency branch first, then time.
    for (int L = 0; L < 5; ++L)
        for (int tb = 0; tb < 2; ++tb) {
            // For example tb = 1, L = 3 gives "crosstransformer.layers_t.3".
            const std::string p =
                std::string("crosstransformer.layers") + (tb ? "_t" : "") + "." + std::to_string(L);
            if (L % 2 == 0) {
                // L = 0, 2, 4 give 0, 1, 2 for frequency and 3, 4, 5 for time, so the self arrays
                // need six slots.
                const int x = L / 2 + 3 * tb;
                add(p + ".self_attn.in_proj_weight", &ct.self_attn_in_proj_weight[x], K::weight);
                add(p + ".self_attn.in_proj_bias", &ct.self_attn_in_proj_bias[x], K::bias);
                add(p + ".self_attn.out_proj.weight", &ct.self_attn_out_proj_weight[x], K::weight);
                add(p + ".self_attn.out_proj.bias", &ct.self_attn_out_proj_bias[x], K::bias);
                add(p + ".linear1.weight", &ct.self_linear1_weight[x], K::weight);
                add(p + ".linear1.bias", &ct.self_linear1_bias[x], K::bias);
                add(p + ".linear2.weight", &ct.self_linear2_weight[x], K::weight);
                add(p + ".linear2.bias", &ct.self_linear2_bias[x], K::bias);
                add(p + ".norm1.weight", &ct.self_norm1_weight[x], K::norm_weight);
                add(p + ".norm1.bias", &ct.self_norm1_bias[x], K::norm_bias);
                add(p + ".norm2.weight", &ct.self_norm2_weight[x], K::norm_weight);
                add(p + ".norm2.bias", &ct.self_norm2_bias[x], K::norm_bias);
                add(p + ".norm_out.weight", &ct.self_norm_out_weight[x], K::norm_weight);
                add(p + ".norm_out.bias", &ct.self_norm_out_bias[x], K::norm_bias);
                add(p + ".gamma_1.scale", &ct.self_gamma_1_scale[x], K::scale);
                add(p + ".gamma_2.scale", &ct.self_gamma_2_scale[x], K::scale);
            } else {
                // L = 1, 3 give 0, 1 for frequency and 2, 3 for time, so the cross arrays need
                // four slots.
                const int x = (L - 1) / 2 + 2 * tb;
                add(p + ".cross_attn.in_proj_weight", &ct.cross_attn_in_proj_weight[x], K::weight);
                add(p + ".cross_attn.in_proj_bias", &ct.cross_attn_in_proj_bias[x], K::bias);
                add(p + ".cross_attn.out_proj.weight", &ct.cross_attn_out_proj_weight[x], K::weight);
                add(p + ".cross_attn.out_proj.bias", &ct.cross_attn_out_proj_bias[x], K::bias);
                add(p + ".linear1.weight", &ct.cross_linear1_weight[x], K::weight);
                add(p + ".linear1.bias", &ct.cross_linear1_bias[x], K::bias);
                add(p + ".linear2.weight", &ct.cross_linear2_weight[x], K::weight);
                add(p + ".linear2.bias", &ct.cross_linear2_bias[x], K::bias);
                add(p + ".norm1.weight", &ct.cross_norm1_weight[x], K::norm_weight);
                add(p + ".norm1.bias", &ct.cross_norm1_bias[x], K::norm_bias);
                add(p + ".norm2.weight", &ct.cross_norm2_weight[x], K::norm_weight);
                add(p + ".norm2.bias", &ct.cross_norm2_bias[x], K::norm_bias);
                add(p + ".norm3.weight", &ct.cross_norm3_weight[x], K::norm_weight);
                add(p + ".norm3.bias", &ct.cross_norm3_bias[x], K::norm_bias);
                add(p + ".norm_out.weight", &ct.cross_norm_out_weight[x], K::norm_weight);
                add(p + ".norm_out.bias", &ct.cross_norm_out_bias[x], K::norm_bias);
                add(p + ".gamma_1.scale", &ct.cross_gamma_1_scale[x], K::scale);
                add(p + ".gamma_2.scale", &ct.cross_gamma_2_scale[x], K::scale);
            }
        }
    // Size: 352 + 1 + 4 + 6 × 16 + 4 × 18 = 525 entries for six sources, and 533 with the eight
    // sampler entries of four sources.
    return t;
}

} // namespace korvelcore
