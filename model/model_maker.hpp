#ifndef KORVEL_MODEL_MODEL_MAKER_HPP
#define KORVEL_MODEL_MODEL_MAKER_HPP

#include "model/tensor_table.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace korvelcore {

// A small portable generator (splitmix64) so that one seed gives the same file everywhere.
class model_rng {
  public:
    explicit model_rng(uint64_t seed) : state_(seed) {}
    uint64_t next();
    double uniform_pm1(); // uniform in [-1, 1), exact multiple of 2^-23
    double normal();      // Irwin-Hall sum of twelve uniforms: mean 0, variance 1, in (-6, 6)
    double sign();        // -1 or +1

  private:
    uint64_t state_;
};

// Random value of a tensor of the given kind, at the scale a trained network has: weights
// uniform in +-1/sqrt(fan_in), biases uniform in +-0.05, norm weights 1 + 0.1 N(0,1), layer scales
// random sign times uniform(0.1, 0.3), embedding 0.1 N(0,1), LSTM uniform +-1/sqrt(H).
double draw_value(model_rng &rng, value_kind kind, double limit);

// Bound of the uniform draws of a weight entry (1/sqrt(fan_in)); 0 for other kinds.
double weight_limit(const tensor_entry &entry);

// The dims a record of the entry carries: the target's extents, except that a single-column
// matrix (an LSTM bias) is written as a one-dim record.
std::vector<int> record_dims(const tensor_entry &entry);

// Writes magic and one record per table entry, in table order, with seeded random binary16
// values. Returns false (after a message on the error stream) when the file cannot be written;
// `payload_bytes` receives the size of all values.
bool write_random_model_file(const std::string &path, uint32_t magic,
                             const std::vector<tensor_entry> &table, uint64_t seed,
                             uint64_t *payload_bytes = nullptr);

// A complete four- or six-source model file.
bool make_korvel_model_file(const std::string &path, int sources, uint64_t seed,
                            uint64_t *payload_bytes = nullptr, size_t *records = nullptr);

// A complete third-generation model file.
bool make_korvel_v3_model_file(const std::string &path, uint64_t seed,
                               uint64_t *payload_bytes = nullptr, size_t *records = nullptr);

} // namespace korvelcore

#endif
