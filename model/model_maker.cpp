/*
 * Writes seeded random model files in the format the loader reads. write_random_model_file writes
 * the magic word, then one record per table entry: ndim, name length, dims, name, then binary16
 * values. Each value comes from draw_value at the bound that weight_limit gives. A single
 * model_rng stream is consumed in table order and, within a record, in row-major order, so the
 * same table and seed always give the same bytes.
 */
#include "model/model_maker.hpp"

#include "model/fp16.hpp"
#include "model/korvel_v3_model.hpp"
#include "model/model_load.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace korvelcore {

// One splitmix64 step: the state advances by a fixed odd constant, and the mixed result is
// returned.
uint64_t model_rng::next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The draws use only exact operations and single roundings (no multiply followed by an add that
// a compiler could fuse), so the values do not depend on the machine's FMA support.
double model_rng::uniform_pm1() { return double(int64_t(next() >> 40) - (1 << 23)) * 0x1p-23; }

// Twelve 24-bit draws are summed exactly in int64. Each is a uniform on [0, 1) after scaling by
// 2^-24, so subtracting 6 * 2^24 centres the sum at mean 0 with variance 12 * 1/12 = 1.
double model_rng::normal() {
    int64_t sum = 0;
    for (int i = 0; i < 12; ++i)
        sum += int64_t(next() >> 40);
    return double(sum - 6 * (int64_t(1) << 24)) * 0x1p-24;
}

// Taken from the top bit of one draw.
double model_rng::sign() { return (next() >> 63) ? 1.0 : -1.0; }

// The number of draws consumed depends on the kind: one for weights and biases, twelve for norm
// weights and embeddings, two for scales. Any change here shifts every later value drawn from the
// same seed.
double draw_value(model_rng &rng, value_kind kind, double limit) {
    switch (kind) {
    case value_kind::weight:
    case value_kind::weight_tr:
    case value_kind::lstm:
        return limit * rng.uniform_pm1();
    case value_kind::bias:
    case value_kind::norm_bias:
        return 0.05 * rng.uniform_pm1();
    case value_kind::norm_weight:
        // Written as add-then-multiply rather than 1 + 0.1 * N, so no fusable multiply-add
        // appears.
        return 0.1 * (10.0 + rng.normal()); // 1 + 0.1 N(0,1)
    case value_kind::scale: {
        const double s = rng.sign();
        // The sign is drawn before the magnitude; 2 + u lies in [1, 3), so the magnitude lies in
        // [0.1, 0.3).
        return s * (0.1 * (2.0 + rng.uniform_pm1())); // uniform(0.1, 0.3)
    }
    case value_kind::embedding:
        return 0.1 * rng.normal();
    }
    return 0.0;
}

// For a weight, fan_in is the product of every extent but the first. For example, (192, 768, 3)
// gives 2304, so the limit is 1/48.
double weight_limit(const tensor_entry &entry) {
    const std::vector<long long> e = target_extents(entry.target);
    long long fan_in = 1;
    switch (entry.kind) {
    case value_kind::weight:
        for (size_t r = 1; r < e.size(); ++r)
            fan_in *= e[r];
        break;
    case value_kind::weight_tr:
        // Kernel twice the stride: every output position sees two taps of each input channel.
        fan_in = 2 * e[0];
        break;
    case value_kind::lstm:
        // For a (4H, H) LSTM matrix with H = 192, the limit is 1/sqrt(192).
        fan_in = e[0] / 4; // 4 H gate rows
        break;
    default:
        return 0.0;
    }
    return 1.0 / std::sqrt(double(fan_in));
}

std::vector<int> record_dims(const tensor_entry &entry) {
    std::vector<int> dims;
    for (long long x : target_extents(entry.target))
        dims.push_back(int(x));
    // An LSTM bias is a (4H, 1) matrix; it is written as a one-dim record of 4H.
    if (std::holds_alternative<MatrixXf *>(entry.target) && dims[1] == 1)
        dims.pop_back();
    return dims;
}

namespace {
// Little-endian, lowest byte first, matching read_i32 in the loader.
void put_i32(std::vector<unsigned char> &out, int32_t v) {
    const uint32_t u = uint32_t(v);
    for (int b = 0; b < 4; ++b)
        out.push_back((unsigned char)(u >> (8 * b)));
}
} // namespace

bool write_random_model_file(const std::string &path, uint32_t magic,
                             const std::vector<tensor_entry> &table, uint64_t seed,
                             uint64_t *payload_bytes) {
    struct closer {
        void operator()(FILE *f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, closer> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        std::fprintf(stderr, "make_model: cannot create %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    model_rng rng(seed);
    uint64_t payload = 0;
    std::vector<unsigned char> out;
    put_i32(out, int32_t(magic));
    // Once a write fails, ok stays false and the loop stops before writing further records.
    bool ok = std::fwrite(out.data(), 1, out.size(), file.get()) == out.size();
    for (const tensor_entry &entry : table) {
        if (!ok)
            break;
        const std::vector<int> dims = record_dims(entry);
        out.clear();
        put_i32(out, int32_t(dims.size()));
        put_i32(out, int32_t(entry.name.size()));
        for (int d : dims)
            put_i32(out, d);
        out.insert(out.end(), entry.name.begin(), entry.name.end());
        // Values in row-major order of the dims, drawn in that order.
        const double limit = weight_limit(entry);
        const long long n = target_size(entry.target);
        for (long long i = 0; i < n; ++i) {
            const uint16_t h = float_to_half(float(draw_value(rng, entry.kind, limit)));
            out.push_back((unsigned char)(h & 0xff));
            out.push_back((unsigned char)(h >> 8));
        }
        // Two bytes per value, the same size the loader's readers return on success.
        payload += uint64_t(2 * n);
        ok = std::fwrite(out.data(), 1, out.size(), file.get()) == out.size();
    }
    ok = ok && std::fflush(file.get()) == 0;
    // The pointer is released before the close so the deleter cannot close the file twice. The
    // close result is checked because buffered write errors can appear only there.
    ok = (std::fclose(file.release()) == 0) && ok;
    if (!ok) {
        std::fprintf(stderr, "make_model: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (payload_bytes)
        *payload_bytes = payload;
    return true;
}

bool make_korvel_model_file(const std::string &path, int sources, uint64_t seed,
                            uint64_t *payload_bytes, size_t *records) {
    if (sources != 4 && sources != 6)
        return false;
    // prepare_korvel_model sets the 4- or 6-source extents that the table's entries then report.
    korvel_model model; // only its extents are used: they are the records' shapes
    prepare_korvel_model(model, sources == 4);
    const std::vector<tensor_entry> table = korvel_tensor_table(model);
    if (records)
        *records = table.size();
    return write_random_model_file(path, sources == 4 ? korvel_magic_4s : korvel_magic_6s, table,
                                   seed, payload_bytes);
}

bool make_korvel_v3_model_file(const std::string &path, uint64_t seed, uint64_t *payload_bytes,
                               size_t *records) {
    auto model = std::make_unique<korvelcore_v3::korvel_v3_model>();
    // Unlike the four- and six-source path, there is no prepare step: the table is built straight
    // from the constructed model.
    const std::vector<tensor_entry> table = korvel_v3_tensor_table(*model);
    if (records)
        *records = table.size();
    return write_random_model_file(path, korvel_magic_v3, table, seed, payload_bytes);
}

} // namespace korvelcore
