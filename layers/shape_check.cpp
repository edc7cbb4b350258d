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

std::string extents_text(std::initializer_list<Eigen::Index> extents) {
    std::string s = "(";
    for (const Eigen::Index e : extents)
        s += (s.size() > 1 ? ", " : "") + std::to_string(e);
    return s + ")";
}

} // namespace korvelcore
