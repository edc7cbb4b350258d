/*
 * Reference implementations of GELU, group normalisation and stride-1 dilated 1-D convolution on
 * (batch, channel, time) tensors, written as nested loops that accumulate in double.
 * direct_group_norm gets each group's statistics from set_moments through an indexing lambda and
 * applies a per-channel scale and shift. direct_conv1d treats taps outside the input as zero.
 */
#ifndef KORVEL_TESTS_REFERENCE_LAYERS_HPP
#define KORVEL_TESTS_REFERENCE_LAYERS_HPP

// Plain-loop versions of the convolution and normalisation layers, in double, for comparing the
// fast kernels against.

#include <unsupported/Eigen/CXX11/Tensor>

#include <cmath>

inline double gelu(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

// Mean and deviation of a set with the n - 1 divisor, in double.
struct moments {
    double mean, stddev;
};
// Two passes, the mean first and then the squared deviations. eps is added to the variance inside
// the square root, and n must be at least 2 for the n - 1 divisor.
template <typename F> moments set_moments(long n, F value, float eps) {
    double sum = 0, squares = 0;
    for (long i = 0; i < n; ++i)
        sum += value(i);
    const double mean = sum / n;
    for (long i = 0; i < n; ++i)
        squares += (value(i) - mean) * (value(i) - mean);
    return {mean, std::sqrt(squares / (n - 1) + eps)};
}

// Channels past the last whole group come out as 0.
inline Eigen::Tensor<float, 3> direct_group_norm(const Eigen::Tensor<float, 3> &x,
                                                 const Eigen::Tensor<float, 1> &w,
                                                 const Eigen::Tensor<float, 1> &b, int groups,
                                                 float eps, bool with_gelu) {
    // width is C / groups rounded down: C = 10 and groups = 3 give width 3, normalise channels 0
    // to 8 and zero channel 9.
    const long B = x.dimension(0), C = x.dimension(1), T = x.dimension(2), width = C / groups;
    Eigen::Tensor<float, 3> y(x.dimensions());
    y.setConstant(-99.0f);
    for (long bi = 0; bi < B; ++bi) {
        for (long g = 0; g < groups; ++g) {
            // Index i runs over the group's width T values, channel fastest: i % width picks the
            // channel within the group, and i / width picks the time step.
            auto value = [&](long i) { return double(x(bi, g * width + i % width, i / width)); };
            const auto m = set_moments(width * T, value, eps);
            for (long c = g * width; c < (g + 1) * width; ++c)
                for (long t = 0; t < T; ++t) {
                    const double v = (x(bi, c, t) - m.mean) / m.stddev * w(c) + b(c);
                    y(bi, c, t) = float(with_gelu ? gelu(v) : v);
                }
        }
        for (long c = groups * width; c < C; ++c)
            for (long t = 0; t < T; ++t)
                y(bi, c, t) = 0.0f;
    }
    return y;
}

// Stride-1 convolution: y(b, o, t) = bias(o) + sum_c sum_k w(o, c, k) x(b, c, t - pad + k dilation).
inline Eigen::Tensor<float, 3> direct_conv1d(const Eigen::Tensor<float, 3> &x,
                                             const Eigen::Tensor<float, 3> &w,
                                             const Eigen::Tensor<float, 1> &bias, long pad,
                                             long dilation) {
    const long B = x.dimension(0), C = x.dimension(1), T = x.dimension(2);
    const long O = w.dimension(0), K = w.dimension(2);
    // Output length for stride 1: T = 100, pad = 2, K = 5 and dilation 1 give 100; pad 0 gives 96.
    const long out_length = T + 2 * pad - dilation * (K - 1);
    Eigen::Tensor<float, 3> y(B, O, out_length);
    for (long bi = 0; bi < B; ++bi)
        for (long o = 0; o < O; ++o)
            for (long t = 0; t < out_length; ++t) {
                double sum = bias(o);
                for (long c = 0; c < C; ++c)
                    for (long k = 0; k < K; ++k) {
                        const long i = t - pad + k * dilation;
                        if (i >= 0 && i < T)
                            sum += double(w(o, c, k)) * x(bi, c, i);
                    }
                y(bi, o, t) = float(sum);
            }
    return y;
}

#endif
