#ifndef KORVEL_MODEL_FP16_HPP
#define KORVEL_MODEL_FP16_HPP

#include <cstdint>
#include <cstring>

namespace korvelcore {

// Exact binary16 -> binary32 widening in integer arithmetic only, so the result does not depend
// on flush-to-zero / denormals-are-zero: every binary16 value is a normal (or zero) binary32.
inline float half_to_float(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    uint32_t mantissa = h & 0x3ffu;
    uint32_t bits;
    if (exponent == 31) {
        bits = sign | 0x7f800000u | (mantissa << 13); // infinity, or NaN with its payload
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign; // signed zero
    } else {
        // Subnormal m * 2^-24: shift the leading one up to the implicit bit.
        uint32_t e = 113;
        while (!(mantissa & 0x400u)) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// binary32 -> binary16 with round-to-nearest-even; overflow gives infinity, NaN stays NaN.
inline uint16_t float_to_half(float f) {
    uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const uint16_t sign = uint16_t((x >> 16) & 0x8000u);
    const uint32_t a = x & 0x7fffffffu;
    if (a >= 0x7f800000u) // infinity or NaN (keep the top payload bits, force quiet)
        return uint16_t(sign | 0x7c00u | (a > 0x7f800000u ? 0x200u | ((a >> 13) & 0x3ffu) : 0u));
    if (a >= 0x477ff000u) // 65520 and above round to infinity
        return uint16_t(sign | 0x7c00u);
    if (a <= 0x33000000u) // at most 2^-25: rounds to zero (2^-25 itself is a tie to even zero)
        return sign;
    uint32_t h, rest, halfway;
    if (a < 0x38800000u) { // below 2^-14: a binary16 subnormal, in units of 2^-24
        const uint32_t shift = 126 - (a >> 23);
        const uint32_t m = (a & 0x7fffffu) | 0x800000u;
        h = m >> shift;
        rest = m & ((1u << shift) - 1);
        halfway = 1u << (shift - 1);
    } else {
        h = (((a >> 23) - 112) << 10) | ((a >> 13) & 0x3ffu);
        rest = a & 0x1fffu;
        halfway = 0x1000u;
    }
    if (rest > halfway || (rest == halfway && (h & 1u)))
        ++h; // a carry into the exponent is the correct next binade
    return uint16_t(sign | h);
}

} // namespace korvelcore

#endif
