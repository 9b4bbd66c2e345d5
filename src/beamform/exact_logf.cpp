/*
 * Decides once per process whether the AVX2 logf may stand in for the C library's, and sends an
 * array through whichever of the two applies.
 */
#include "beamform/exact_logf.h"

#include <math.h>

#include <cstring>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace {

bool library_and_processor_match()
{
#if defined(BEAMFORM_X86_PATHS) && defined(__GLIBC__)
    // glibc chooses its FMA variant of logf by these two features.
    return std::strcmp(gnu_get_libc_version(), "2.36") == 0 && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace

bool vector_logf_matches_library()
{
    // Initialised on the first call, safely across threads; later calls only read the stored
    // answer.
    static const bool matches = library_and_processor_match();
    return matches;
}

void exact_logfs(beamform_path path, const float* x, float* out, std::size_t count)
{
#if defined(BEAMFORM_X86_PATHS)
    // An available AVX-512 path takes the AVX2 routine too.
    if (path != beamform_path::portable && beamform_path_available(path) && vector_logf_matches_library())
        return exact_logfs_avx2(x, out, count);
#endif
    for (std::size_t i = 0; i < count; ++i) out[i] = logf(x[i]);
}
