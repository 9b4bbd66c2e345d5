// The beamformer kernel for AVX-512 (this file is built with -mavx512f and
// only called when the processor has it): a point's 15 values of one channel
// are one 16-float addition, 8 points in flight; the finishing arithmetic is the
// AVX2 kernel's.
#include "beamform/beamform_avx_common.h"
#include "beamform/beamform_traversal.h"

void beamform_avx512(const beamform_frame& f)
{
    for_each_block(f, [&](int c, int iy) {
        const std::int16_t* d = f.delays + (std::size_t(c) * f.ray_depth + iy) * channels;
        __m512 acc[block_depths];
        for (int p = 0; p < block_depths; ++p) acc[p] = _mm512_setzero_ps();
        for (int k = 0; k < channels; ++k) {
            const float* channel = f.interleaved + window_offset(k, 2);
            for (int p = 0; p < block_depths; ++p) {
                // window_offset(k, d) for the in-range delay d >= 2
                const float* r = channel + 3 * std::size_t(std::uint16_t(d[p * channels + k])) - 6;
                acc[p] = _mm512_add_ps(acc[p], _mm512_loadu_ps(r));
            }
        }
        __m256 low[block_depths];
        __m256 high[block_depths];
        for (int p = 0; p < block_depths; ++p) {
            low[p] = _mm256_castpd_ps(_mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), 0xff, _mm512_castps_pd(acc[p]), 0));
            high[p] = _mm256_castpd_ps(_mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), 0xff, _mm512_castps_pd(acc[p]), 1));
        }
        finish_block(f, c, iy, low, high);
    });
}
