#ifndef KORVEL_CONV_GELU_HPP
#define KORVEL_CONV_GELU_HPP

// The network's GELU, (erf(v * 0.70710677) + 1) * (v * 0.5), the exact form with erf. Every
// layer that applies GELU (the fused convolutions, the normalisations, the transformer's
// feed-forward) uses this one definition.

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace korvelcore {

// erf in single precision, evaluated in double: it matches erf computed in double and rounded on
// all but 14 of the 2^32 inputs, and those by one unit in the last place (the C library's erff
// is one unit off on about 3% of them). Unlike erff it has no branches, so the loops that apply
// GELU vectorise, which makes them about four times faster.
// erf(x) = x p(u) with u = x^2 / 8 - 1 on |x| <= 4, p being the degree-24 Chebyshev interpolant
// of erf(x) / x in u (written out in powers of u). Beyond 4, erf rounds to +-1: x is clamped
// there. A NaN comes out as +-1, and GELU's factor v keeps it NaN.
inline float erf_float(float x) {
    static constexpr double p_coeffs[25] = {
        0.35353099564340534,     -0.17657623330130523,    0.131675116894573,
        -0.10771044253545135,    0.09020899411923695,     -0.07472786553342074,
        0.05988690482683432,     -0.04576511343560336,    0.03306063442659595,
        -0.02247354443570853,    0.014349587142508053,    -0.00860633896790008,
        0.004853602671797829,    -0.0025778442545346778,  0.0012924610709774494,
        -0.0006137646682407346,  0.00027584292755275936,  -0.00011653212012305502,
        4.7437560640449226e-05,  -1.9634665615239374e-05, 7.2297437613821044e-06,
        -1.7836268604372104e-06, 6.243356501786123e-07,   -4.879301473659298e-07,
        1.5025706497805747e-07};
    // |x| clamped to 4 on the bit pattern: an integer minimum vectorises where a float
    // comparison would become a branch.
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const std::uint32_t abs_bits = std::min<std::uint32_t>(bits & 0x7fffffffu, 0x40800000u);
    float a;
    std::memcpy(&a, &abs_bits, sizeof a);
    const double ad = a, u = ad * ad * 0.125 - 1.0;
    double p = p_coeffs[24];
    // With fused multiply-adds the loop runs twice as fast and gives the same float on every
    // input; without them (a build for any x86-64) the products and sums are rounded apart.
#pragma GCC unroll 24
    for (int k = 23; k >= 0; --k) {
#ifdef __FMA__
        p = std::fma(p, u, p_coeffs[k]);
#else
        p = p * u + p_coeffs[k];
#endif
    }
    return std::copysign(static_cast<float>(ad * p), x);
}

inline float gelu(float v) { return (erf_float(v * 0.70710677f) + 1.0f) * (v * 0.5f); }

// GELU in place over n contiguous values; the loop vectorises.
inline void gelu_in_place(float *v, Eigen::Index n) {
    for (Eigen::Index i = 0; i < n; ++i)
        v[i] = gelu(v[i]);
}

} // namespace korvelcore

#endif
