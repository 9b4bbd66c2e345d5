// The parts of the AVX2 and AVX-512 kernels they share: the cube and the
// finishing arithmetic of 8 points, on 8-float vectors.
// Included by those kernels' files only (built for their instruction sets).
#pragma once

#include <immintrin.h>
#include <math.h>
#include <stdint.h>

#include "beamform/beamform_kernels.h"
#include "beamform/exact_cube.h"
#include "beamform/exact_logf_avx2.h"
#include "beamform/replace_lanes_avx.h"

namespace {

constexpr int channels = 32;

inline float powf_cube(float x) { return powf(x, 3.0f); }

// powf(x, 3.0f) in every lane: the double product where it rounds safely
// (exact_cube.h), powf in the other lanes.
inline __m256 cube8(__m256 x)
{
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(x));
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
    const __m256d c[2] = {_mm256_mul_pd(_mm256_mul_pd(lo, lo), lo), _mm256_mul_pd(_mm256_mul_pd(hi, hi), hi)};
    // Refused: |cube| outside 2^-126 ... below 2^127 (also infinite or not a
    // number), or its 29 bits below the float's last place within the margin
    // of the midpoint (those bits minus the band's lower end, modulo 2^29,
    // at most twice the margin).
    const __m256i low_bits = _mm256_set1_epi64x(std::int64_t(cube_exponent_low) << 52);
    const __m256i high_bits = _mm256_set1_epi64x((std::int64_t(cube_exponent_high + 1) << 52) - 1);
    const __m256i magnitude = _mm256_set1_epi64x(INT64_MAX);
    const __m256i tail = _mm256_set1_epi64x((std::int64_t(1) << 29) - 1);
    const __m256i band_start = _mm256_set1_epi64x((std::int64_t(1) << 28) - cube_midpoint_margin);
    const __m256i band_end = _mm256_set1_epi64x(2 * cube_midpoint_margin + 1);
    int refused = 0;
    for (int h = 0; h < 2; ++h) {
        const __m256i bits = _mm256_castpd_si256(c[h]);
        const __m256i size = _mm256_and_si256(bits, magnitude);
        const __m256i outside =
            _mm256_or_si256(_mm256_cmpgt_epi64(low_bits, size), _mm256_cmpgt_epi64(size, high_bits));
        const __m256i from_band = _mm256_and_si256(_mm256_sub_epi64(bits, band_start), tail);
        const __m256i near = _mm256_cmpgt_epi64(band_end, from_band);
        refused |= _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_or_si256(outside, near))) << (4 * h);
    }
    const __m256 cube = _mm256_set_m128(_mm256_cvtpd_ps(c[1]), _mm256_cvtpd_ps(c[0]));
    return refused ? replace_lanes(x, cube, refused, powf_cube) : cube;
}

// rows[p] becomes column p: out[j] lane p = rows[p] lane j.
inline void transpose8(const __m256 (&rows)[8], __m256 (&out)[8])
{
    __m256 t[8];
    __m256 s[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(rows[2 * i], rows[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(rows[2 * i], rows[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {
        s[4 * i + 0] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
        s[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xee);
        s[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
        s[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xee);
    }
    for (int j = 0; j < 4; ++j) {
        // (lane insertions: cheaper than two-source lane permutes on cores
        // with 128-bit units)
        out[j] = _mm256_insertf128_ps(s[j], _mm256_castps256_ps128(s[4 + j]), 1);
        out[4 + j] = _mm256_insertf128_ps(s[4 + j], _mm256_extractf128_ps(s[j], 1), 0);
    }
}

// The envelopes of 8 points (c, iy ... iy + 7) from their sums: low[p] lanes
// 0-7 and high[p] lanes 8-15 of point p's 16 sums.
inline void finish_block(const beamform_frame& f, int c, int iy, const __m256 (&low)[8], const __m256 (&high)[8])
{
    __m256 u[8];
    __m256 v[8];
    transpose8(low, u);   // A, B, C of windows 0 and 1, A and B of window 2
    transpose8(high, v);  // C of window 2, A, B, C of windows 3 and 4
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    // The largest |E[m] * 1984| first, then one division by 1984: rounding
    // the quotient is monotonic, so the largest quotient is the quotient of
    // the largest, and a number that is not a number stays one.
    __m256 largest = _mm256_setzero_ps();
    for (int m = 0; m < 5; ++m) {
        const int lane = 3 * m;  // of the point's 16 sums
        const __m256 a = lane < 8 ? u[lane] : v[lane - 8];
        const __m256 b = lane + 1 < 8 ? u[lane + 1] : v[lane + 1 - 8];
        const __m256 q = lane + 2 < 8 ? u[lane + 2] : v[lane + 2 - 8];
        const __m256 x = _mm256_sub_ps(_mm256_mul_ps(a, a), b);
        const __m256 y = _mm256_sub_ps(_mm256_mul_ps(b, b), q);
        const __m256 size = _mm256_and_ps(_mm256_div_ps(cube8(x), y), magnitude);
        // largest = size when strictly larger, else largest (also when either is not a number)
        largest = m == 0 ? size : _mm256_max_ps(size, largest);
    }
    const __m256 env = _mm256_div_ps(largest, _mm256_set1_ps(1984.0f));
    const std::size_t first = std::size_t(c) * f.ray_depth + iy;
    _mm256_storeu_ps(f.env_lin + first, env);
    const __m256 one_plus = _mm256_add_ps(_mm256_set1_ps(1.0f), env);
    if (f.vector_logf) {
        _mm256_storeu_ps(f.env_logc + first, _mm256_mul_ps(_mm256_set1_ps(20.0f), logf8(one_plus)));
    } else {
        alignas(32) float values[8];
        _mm256_store_ps(values, one_plus);
        for (int p = 0; p < 8; ++p) f.env_logc[first + p] = 20.0f * logf(values[p]);
    }
}

inline void cubes_avx(const float* x, float* out, std::size_t count)
{
    for (std::size_t i = 0; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, cube8(_mm256_loadu_ps(x + i)));
}

}  // namespace
