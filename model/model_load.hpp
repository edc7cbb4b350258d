#ifndef KORVEL_MODEL_MODEL_LOAD_HPP
#define KORVEL_MODEL_MODEL_LOAD_HPP

#include "model/korvel_model.hpp"
#include "model/tensor_table.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace korvelcore {

// Magic words of the model file (little-endian uint32 at offset 0).
constexpr uint32_t korvel_magic_4s = 0x6b766c34;
constexpr uint32_t korvel_magic_6s = 0x6b766c36;
constexpr uint32_t korvel_magic_v3 = 0x6b766c33;

// printf-style message, at most 1023 characters, to std::cerr when `stream` is stderr and to
// std::cout otherwise. Never flushes.
void my_fprintf(const FILE *stream, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Tensor readers. The file is positioned at the record's first value; `dims` holds the record's
// first four extents (1 where it has fewer) and `count` its element count. On success the
// target is filled from `count` row-major binary16 values and 2 * (target size) is returned.
// A record that does not fit the target (other count, or leading dims other than the target's
// extents) is reported in two lines and 0 returned without reading; a payload cut short by the
// end of the file is reported and 0 returned with the target unchanged.
size_t load_single_tensor1d(FILE *file, const std::string &name, Tensor<float, 1> &target,
                            int *dims, int count);
size_t load_single_tensor3d(FILE *file, const std::string &name, Tensor<float, 3> &target,
                            int *dims, int count);
size_t load_single_tensor4d(FILE *file, const std::string &name, Tensor<float, 4> &target,
                            int *dims, int count);
size_t load_single_vector(FILE *file, const std::string &name, VectorXf &target, int *dims,
                          int count);
size_t load_single_matrix(FILE *file, const std::string &name, MatrixXf &target, int *dims,
                          int count);

// Reads a four- or six-source model file into a freshly constructed model. Returns false after
// reporting the failure on the error stream.
bool load_korvel_model(const std::string &path, korvel_model *model);

// The part both loaders share: the opening line, timing, opening the file, the magic, the record
// loop with its dispatch to the readers, the completeness check and the summary. `accept_magic`
// is called with the magic word; for a magic it knows it prints its line, prepares the model and
// returns the model's tensor table; otherwise it returns false and the file is refused as bad
// magic, with the model untouched.
using magic_handler = std::function<bool(uint32_t magic, std::vector<tensor_entry> &table)>;
bool load_model_file(const char *loader_name, const std::string &path,
                     const magic_handler &accept_magic);

} // namespace korvelcore

#endif
