/*
 * Validates indices, crop lengths, channel counts, group-norm parameters and formats extents for
 * messages. Every failed check goes through refuse_shape, which reports on standard error and ends
 * the process, so a check that returns means its input passed.
 */
#include "conv/shape_check.hpp"

#include <cstdlib>
#include <iostream>

namespace korvelcore {

// Never returns: it prints "function: what is given, expected expected" and exits with status 1,
// so callers need no error path after it.
void refuse_shape(const char *function, const std::string &what, const std::string &given,
                  const std::string &expected) {
    std::cerr << function << ": " << what << " is " << given << ", expected " << expected
              << std::endl;
    std::exit(1);
}

void require_index(const char *function, const char *what, int index, int count) {
    // Count 2 reads "0 or 1"; count 4 reads "0 to 3".
    if (index < 0 || index >= count)
        refuse_shape(function, what, std::to_string(index),
                     count == 2 ? "0 or 1" : "0 to " + std::to_string(count - 1));
}

void require_crop_length(const char *function, const char *what, Eigen::Index crop_length,
                         Eigen::Index length) {
    // Zero and lengths beyond the axis are refused; the full length is allowed.
    if (crop_length < 1 || crop_length > length)
        refuse_shape(function, what, std::to_string(crop_length),
                     "1 to " + std::to_string(length));
}

void require_channels(const char *function, const Eigen::Tensor<float, 3> &x,
                      Eigen::Index channels) {
    // Only dimension 1 is checked; batch and length are free.
    if (x.dimension(1) != channels)
        refuse_shape(function, "input", extents_text(x),
                     "(B, " + std::to_string(channels) + ", T)");
}

void require_group_norm(const char *function, const Eigen::Tensor<float, 3> &x,
                        const Eigen::Tensor<float, 1> &weight, const Eigen::Tensor<float, 1> &bias,
                        int num_groups) {
    const Eigen::Index C = x.dimension(1);
    require_length(function, "weight", weight, C);
    require_length(function, "bias", bias, C);
    // C comes from dimension 1 of x.
    if (num_groups < 1 || num_groups > C)
        refuse_shape(function, "group count", std::to_string(num_groups),
                     "1 to " + std::to_string(C));
}

std::string extents_text(std::initializer_list<Eigen::Index> extents) {
    std::string s = "(";
    for (const Eigen::Index e : extents)
        s += (s.size() > 1 ? ", " : "") + std::to_string(e);
    return s + ")";
}

} // namespace korvelcore
