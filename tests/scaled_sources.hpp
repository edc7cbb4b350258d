#ifndef KORVEL_TESTS_SCALED_SOURCES_HPP
#define KORVEL_TESTS_SCALED_SOURCES_HPP

// A stand-in for the network whose every output value tells where it came from.

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

// Source s = (s + 1) x the stereo input.
inline Eigen::Tensor<float, 3> scaled_sources(const Eigen::MatrixXf &in, int sources) {
    Eigen::Tensor<float, 3> out(sources, 2, in.cols());
    for (int s = 0; s < sources; ++s)
        for (int c = 0; c < 2; ++c)
            for (Eigen::Index j = 0; j < in.cols(); ++j)
                out(s, c, j) = float(s + 1) * in(c, j);
    return out;
}

#endif
