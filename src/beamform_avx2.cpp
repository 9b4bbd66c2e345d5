// The beamformer kernel for AVX2 (this file is built with -mavx2 and only
// called when the processor has it): a point's 15 values of one channel are
// two 8-float additions, 8 points in flight.
#include "beamform_avx_common.h"
#include "beamform_traversal.h"

void beamform_avx2(const beamform_frame& f)
{
    interleave_portable(f);
    for_each_block(f, [&](int c, int iy) {
        const std::int16_t* d = f.delays + (std::size_t(c) * f.ray_depth + iy) * channels;
        __m256 low[block_depths];
        __m256 high[block_depths];
        for (int p = 0; p < block_depths; ++p) low[p] = high[p] = _mm256_setzero_ps();
        for (int k = 0; k < channels; ++k) {
            const float* channel = f.interleaved + window_offset(k, 2);
            for (int p = 0; p < block_depths; ++p) {
                // window_offset(k, d) for the in-range delay d >= 2
                const float* r = channel + 3 * std::size_t(std::uint16_t(d[p * channels + k])) - 6;
                low[p] = _mm256_add_ps(low[p], _mm256_loadu_ps(r));
                high[p] = _mm256_add_ps(high[p], _mm256_loadu_ps(r + 8));
            }
        }
        finish_block(f, c, iy, low, high);
    });
}

void exact_cubes_avx2(const float* x, float* out, std::size_t count) { cubes_avx(x, out, count); }
