// x^3 in single precision, bit for bit what the C library's powf(x, 3.0f)
// returns, mostly without calling it.
//
// The product x * x * x in double precision carries 53 significant bits:
// x * x is exact, the last product rounds by at most half a unit of the
// double. Rounded to a float it is the correctly rounded cube unless the exact
// cube lies close to the midpoint between two floats, and powf (whose error
// stays well below one unit) returns the correctly rounded cube there too
// except near such a midpoint. So the product is used when its 29 bits below
// the float's last place lie more than cube_midpoint_margin away from the
// midpoint and the float cube is normal; otherwise powf is called. That this
// equals powf for every float of the fast range is checked over all 2^32
// floats by the test suite (glibc 2.36: the farthest disagreement from a
// midpoint is 912,618 of 2^28, so the margin of 2^21 leaves room).
#pragma once

#include <math.h>

#include <cstdint>
#include <cstring>

// Half-width of the band around a rounding midpoint, in units of 2^-29 of
// the float's last place, within which the cube is left to powf.
constexpr std::int64_t cube_midpoint_margin = std::int64_t(1) << 21;

// Biased double exponents of the cubes whose float is normal: 2^-126 up to
// below 2^127.
constexpr int cube_exponent_low = 1023 - 126;
constexpr int cube_exponent_high = 1023 + 126;

// The float cube of x from the double product, or false when powf must decide.
inline bool cube_by_product(float x, float& cube)
{
    const double c = double(x) * double(x) * double(x);
    std::uint64_t bits;
    std::memcpy(&bits, &c, sizeof bits);
    const int exponent = int((bits >> 52) & 0x7ff);
    if (exponent < cube_exponent_low || exponent > cube_exponent_high) return false;
    const std::int64_t below = std::int64_t(bits & ((std::uint64_t(1) << 29) - 1));
    const std::int64_t from_midpoint = below - (std::int64_t(1) << 28);
    if (from_midpoint >= -cube_midpoint_margin && from_midpoint <= cube_midpoint_margin) return false;
    cube = float(c);
    return true;
}

// powf(x, 3.0f), bit for bit.
inline float exact_cube(float x)
{
    float cube;
    return cube_by_product(x, cube) ? cube : powf(x, 3.0f);
}
