#ifndef KORVEL_CONV_SHAPE_CHECK_HPP
#define KORVEL_CONV_SHAPE_CHECK_HPP

// Entry checks of the library's convolutions, layers, forward passes and drivers. The network's
// shapes are fixed, and its loops and matrix products index the buffers they are given without
// bounds checks; a caller's tensor, weight or work area of another shape is refused before
// anything is read or written, with one line on the standard error stream,
// "<function>: <what> is <given>, expected <expected>", and exit status 1. Each check runs once
// per call, and the texts are only built for a refusal. The checks live beside the kernels, the
// lowest layer of the library, so that every layer above can use them.

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include <initializer_list>
#include <string>
#include <type_traits>

namespace korvelcore {

[[noreturn]] void refuse_shape(const char *function, const std::string &what,
                               const std::string &given, const std::string &expected);

// Refuses an index that does not select one of `count` (a level, a branch, a dimension):
// "expected 0 to <count - 1>", or "expected 0 or 1" for a pair.
void require_index(const char *function, const char *what, int index, int count);

// Refuses a crop that would keep more steps than the `length` there are to keep, or none.
void require_crop_length(const char *function, const char *what, Eigen::Index crop_length,
                         Eigen::Index length);

// Refuses x (B, C, T) whose C is not the `channels` its convolutions were made for.
void require_channels(const char *function, const Eigen::Tensor<float, 3> &x,
                      Eigen::Index channels);

// Refuses the weight and bias of a normalisation of x (B, C, T) unless both hold C values, and
// a group count outside 1 to C.
void require_group_norm(const char *function, const Eigen::Tensor<float, 3> &x,
                        const Eigen::Tensor<float, 1> &weight, const Eigen::Tensor<float, 1> &bias,
                        int num_groups);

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

// Refuses unless `t` has exactly the extents `expected` (a list, an array or another tensor's
// dimensions; N is taken from `t` alone).
template <typename Scalar, int N>
void require_extents(const char *function, const char *what,
                     const Eigen::Tensor<Scalar, N> &t,
                     const std::common_type_t<Eigen::array<Eigen::Index, N>> &expected) {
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

// Refuses a vector (a rank-1 tensor or a column) of another length than `length`.
template <typename Vector>
void require_length(const char *function, const char *what, const Vector &v,
                    Eigen::Index length) {
    if (v.size() != length)
        refuse_shape(function, what, extents_text({v.size()}), extents_text({length}));
}

} // namespace korvelcore

#endif
