// logf in 8 lanes, bit for bit what the C library returns, mostly without
// calling it. Included only by files built with -mavx2 -mfma.
//
// glibc 2.36 computes logf on processors with FMA and AVX2 (its variant built
// for FMA) thus: with t = bits(x) - 0x3f330000, x = 2^k z where k = t >> 23
// (arithmetic shift) and z, in [0.699, 1.398), is the float with the bits
// bits(x) - (k << 23); i = t >> 19 & 15 picks one of 16 subintervals of z;
// then, in double precision,
//   r = fma(z, invc[i], -1)            y0 = fma(k, ln2, logc[i])
//   y = fma(r, A1, A2)                 y = fma(r * r, A0, y)
//   logf(x) = float(fma(r * r, y, r + y0)).
// The same operations in the same order give the same float. glibc takes this
// road for every x from 1 up to below infinity (1 it returns as 0 at once;
// here it gives r = 0 and so 0 too); that the vector form equals logf for every
// such float is checked over all of them by the test suite. Every other lane
// (below 1, negative, infinite, not a number) is left to logf, so the function
// equals logf for every input. Which C library and processor the vector form
// may be used with says vector_logf_matches_library().
#pragma once

#include <immintrin.h>
#include <math.h>

#include "beamform/replace_lanes_avx.h"

namespace {  // internal to every file built for a wider instruction set

// The table and coefficients of glibc 2.36's logf, bit for bit: {1 / c, ln c}
// of the centre c of each of the 16 subintervals of z.
alignas(64) constexpr double logf_centres[16][2] = {
    {0x1.661ec79f8f3bep+0, -0x1.57bf7808caadep-2},
    {0x1.571ed4aaf883dp+0, -0x1.2bef0a7c06ddbp-2},
    {0x1.49539f0f010b0p+0, -0x1.01eae7f513a67p-2},
    {0x1.3c995b0b80385p+0, -0x1.b31d8a68224e9p-3},
    {0x1.30d190c8864a5p+0, -0x1.6574f0ac07758p-3},
    {0x1.25e227b0b8ea0p+0, -0x1.1aa2bc79c8100p-3},
    {0x1.1bb4a4a1a343fp+0, -0x1.a4e76ce8c0e5ep-4},
    {0x1.12358f08ae5bap+0, -0x1.1973c5a611cccp-4},
    {0x1.0953f419900a7p+0, -0x1.252f438e10c1ep-5},
    {0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.e608cfd9a47acp-1, 0x1.aa5aa5df25984p-5},
    {0x1.ca4b31f026aa0p-1, 0x1.c5e53aa362eb4p-4},
    {0x1.b2036576afce6p-1, 0x1.526e57720db08p-3},
    {0x1.9c2d163a1aa2dp-1, 0x1.bc2860d224770p-3},
    {0x1.886e6037841edp-1, 0x1.1058bc8a07ee1p-2},
    {0x1.767dcf5534862p-1, 0x1.4043057b6ee09p-2},
};
constexpr double logf_ln2 = 0x1.62e42fefa39efp-1;
constexpr double logf_a0 = -0x1.00ea348b88334p-2;
constexpr double logf_a1 = 0x1.5575b0be00b6ap-2;
constexpr double logf_a2 = -0x1.ffffef20a4123p-2;
constexpr int logf_z_offset = 0x3f330000;  // float bits of the low end of z's range

// The double-precision part for 4 lanes: z, k as doubles, i[0 ... 3] the
// subintervals (0 ... 15).
inline __m128 logf4_from_parts(__m256d z, __m256d k, const int* i)
{
    // {1 / c, ln c} of lanes 0 and 2, and of 1 and 3, from one 16-byte read each
    const __m256d even = _mm256_set_m128d(_mm_load_pd(logf_centres[i[2]]), _mm_load_pd(logf_centres[i[0]]));
    const __m256d odd = _mm256_set_m128d(_mm_load_pd(logf_centres[i[3]]), _mm_load_pd(logf_centres[i[1]]));
    const __m256d invc = _mm256_unpacklo_pd(even, odd);
    const __m256d logc = _mm256_unpackhi_pd(even, odd);
    const __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
    const __m256d y0 = _mm256_fmadd_pd(k, _mm256_set1_pd(logf_ln2), logc);
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(logf_a1), _mm256_set1_pd(logf_a2));
    y = _mm256_fmadd_pd(r2, _mm256_set1_pd(logf_a0), y);
    return _mm256_cvtpd_ps(_mm256_fmadd_pd(r2, y, _mm256_add_pd(r, y0)));
}

// logf(x) in every lane, bit for bit.
inline __m256 logf8(__m256 x)
{
    const __m256i ix = _mm256_castps_si256(x);
    const __m256i tmp = _mm256_sub_epi32(ix, _mm256_set1_epi32(logf_z_offset));
    const __m256i i = _mm256_and_si256(_mm256_srli_epi32(tmp, 19), _mm256_set1_epi32(15));
    const __m256i k = _mm256_srai_epi32(tmp, 23);
    const __m256i iz = _mm256_sub_epi32(ix, _mm256_and_si256(tmp, _mm256_set1_epi32(int(0xff800000u))));
    const __m256 z = _mm256_castsi256_ps(iz);
    alignas(32) int index[8];  // 0 ... 15 also in the lanes left to logf
    _mm256_store_si256(reinterpret_cast<__m256i*>(index), i);
    const __m128 low = logf4_from_parts(_mm256_cvtps_pd(_mm256_castps256_ps128(z)),
                                        _mm256_cvtepi32_pd(_mm256_castsi256_si128(k)), index);
    const __m128 high = logf4_from_parts(_mm256_cvtps_pd(_mm256_extractf128_ps(z, 1)),
                                         _mm256_cvtepi32_pd(_mm256_extracti128_si256(k, 1)),
                                         index + 4);
    const __m256 result = _mm256_set_m128(high, low);
    // Lanes with float bits 0x3f800000 (1) up to below 0x7f800000 (infinity)
    // as signed integers are computed here; negative numbers are below.
    const __m256i in_range = _mm256_and_si256(_mm256_cmpgt_epi32(ix, _mm256_set1_epi32(0x3f7fffff)),
                                              _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7f800000), ix));
    const int refused = ~_mm256_movemask_ps(_mm256_castsi256_ps(in_range)) & 0xff;
    return refused ? replace_lanes(x, result, refused, logf) : result;
}

}  // namespace
