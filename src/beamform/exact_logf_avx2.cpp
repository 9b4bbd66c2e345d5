// The vector logf's test hook, built with -mavx2 -mfma.
#include "beamform/exact_logf.h"
#include "beamform/exact_logf_avx2.h"

#include <cstring>

void exact_logfs_avx2(const float* x, float* out, std::size_t count)
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, logf8(_mm256_loadu_ps(x + i)));
    if (i < count) {
        // The last 1 to 7 values pass through a padded block, so nothing beyond count is read or
        // written. The padding 1.0f lies in the vector form's range and causes no logf call.
        float in[8] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
        float result[8];
        std::memcpy(in, x + i, (count - i) * sizeof(float));
        _mm256_storeu_ps(result, logf8(_mm256_loadu_ps(in)));
        std::memcpy(out + i, result, (count - i) * sizeof(float));
    }
}
