#ifndef KORVEL_LAYERS_SHAPE_CHECK_HPP
#define KORVEL_LAYERS_SHAPE_CHECK_HPP

// Entry checks of the library's layers, forward passes and drivers. The network's shapes are
// fixed, and its loops index the buffers they are given without bounds checks; a caller's
// tensor or work area of another shape is refused before anything is read or written, with one
// line on the standard error stream, "<function>: <what> is <given>, expected <expected>", and
// exit status 1, as the library's other shape checks do. Each check runs once per call.

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include <initializer_list>
#include <string>

namespace korvelcore {

[[noreturn]] void refuse_shape(const char *function, const std::string &what,
                               const std::string &given, const std::string &expected);

// Refuses an index that selects from an array of two (a branch, a side, an encoder of a pair).
void require_zero_or_one(const char *function, const char *what, int index);

// Refuses a crop that would keep more steps than the `length` a branch was given, or none.
void require_crop_length(const char *function, int crop_length, Eigen::Index length);

// "(d0, d1, ...)"
std::string extents_text(std::initializer_list<Eigen::Index> extents);

template <typename Scalar, int N>
std::string extents_text(const Eigen::Tensor<Scalar, N> &t) {
    std::string s = "(";
    for (int d = 0; d < N; ++d)
        s += (d > 0 ? ", " : "") + std::to_string(t.dimension(d));
    return s + ")";
}

template <typename Scalar>
std::string extents_text(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> &m) {
    return extents_text({m.rows(), m.cols()});
}

// Refuses unless `t` has exactly the extents `expected`.
template <typename Scalar, int N>
void require_extents(const char *function, const char *what,
                     const Eigen::Tensor<Scalar, N> &t,
                     const Eigen::array<Eigen::Index, N> &expected) {
    for (int d = 0; d < N; ++d)
        if (t.dimension(d) != expected[d]) {
            std::string e = "(";
            for (int k = 0; k < N; ++k)
                e += (k > 0 ? ", " : "") + std::to_string(expected[k]);
            refuse_shape(function, what, extents_text(t), e + ")");
        }
}

template <typename Scalar>
void require_extents(const char *function, const char *what,
                     const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> &m,
                     Eigen::Index rows, Eigen::Index cols) {
    if (m.rows() != rows || m.cols() != cols)
        refuse_shape(function, what, extents_text(m), extents_text({rows, cols}));
}

} // namespace korvelcore

#endif
