// The vector forms' road back to the C library for the lanes they leave to it.
// Included only by files built with -mavx2.
#pragma once

#include <immintrin.h>

namespace {  // internal to every file built for a wider instruction set

// `result` with every lane whose bit is set in `lanes` replaced by call(x)
// of that lane.
inline __m256 replace_lanes(__m256 x, __m256 result, int lanes, float (*call)(float))
{
    alignas(32) float xs[8];
    alignas(32) float ys[8];
    _mm256_store_ps(xs, x);
    _mm256_store_ps(ys, result);
    for (int l = 0; l < 8; ++l)
        if (lanes >> l & 1) ys[l] = call(xs[l]);
    return _mm256_load_ps(ys);
}

}  // namespace
