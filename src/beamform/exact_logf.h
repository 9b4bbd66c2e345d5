// Whether the beamformer's vector logf may stand in for the C library's, and
// its test hook.
#pragma once

#include <cstddef>

#include "beamform/beamform_kernels.h"

// True when the running C library computes logf as the vector form does
// (glibc 2.36, whose logf on a processor with FMA and AVX2 was checked against
// it for every float >= 1) and this processor has FMA and AVX2. Otherwise the
// kernels call logf per value.
bool vector_logf_matches_library();

// Test hook: out[i] = logf(x[i]) for i < count, through the given path's
// vector logf where the path is available and vector_logf_matches_library().
void exact_logfs(beamform_path path, const float* x, float* out, std::size_t count);
void exact_logfs_avx2(const float* x, float* out, std::size_t count);
