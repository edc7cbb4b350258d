/*
 * Every refusal goes through refuse_shape, which prints one line and ends the process, so no check
 * returns after a failure.
 */
#include "layers/shape_check.hpp"

#include <cstdlib>
#include <iostream>

namespace korvelcore {

void refuse_shape(const char *function, const std::string &what, const std::string &given,
                  const std::string &expected) {
    std::cerr << function << ": " << what << " is " << given << ", expected " << expected
              << std::endl;
    std::exit(1);
}

void require_zero_or_one(const char *function, const char *what, int index) {
    if (index != 0 && index != 1)
        refuse_shape(function, what, std::to_string(index), "0 or 1");
}

void require_crop_length(const char *function, int crop_length, Eigen::Index length) {
    // Accepts 1 through length; with length 336, both 0 and 337 are refused.
    if (crop_length < 1 || crop_length > length)
        refuse_shape(function, "crop length", std::to_string(crop_length),
                     "1 to " + std::to_string(length));
}

std::string extents_text(std::initializer_list<Eigen::Index> extents) {
    std::string s = "(";
    for (const Eigen::Index e : extents)
        s += (s.size() > 1 ? ", " : "") + std::to_string(e);
    return s + ")";
}

} // namespace korvelcore
