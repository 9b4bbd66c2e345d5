// The beamformer kernel for AVX2 (this file is built with -mavx2 and only
// called when the processor has it): a point's 15 values of one channel are
// two 8-float additions, 8 points in flight.
#include "beamform/beamform_avx_common.h"
#include "beamform/beamform_traversal.h"

#include <cstring>

void beamform_avx2(const beamform_frame& f)
{
    for_each_block(f, [&](int c, int iy) {
        const std::int16_t* d = f.delays + (std::size_t(c) * f.ray_depth + iy) * channels;
        // The block's in-range delays d (2 ... 2045) as byte offsets 12 (d - 2)
        // of their windows in a channel's row (below 2^15), so that a read
        // needs no arithmetic on its address.
        alignas(32) std::uint16_t offset[block_depths * channels];
        for (int i = 0; i < block_depths * channels; i += 16) {
            const __m256i delay = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
            const __m256i bytes = _mm256_mullo_epi16(_mm256_sub_epi16(delay, _mm256_set1_epi16(2)),
                                                     _mm256_set1_epi16(3 * sizeof(float)));
            _mm256_store_si256(reinterpret_cast<__m256i*>(offset + i), bytes);
        }
        __m256 low[block_depths];
        __m256 high[block_depths];
        for (int p = 0; p < block_depths; ++p) low[p] = high[p] = _mm256_setzero_ps();
        // A point's offsets of two channels from one 32-bit read, so that
        // nearly all loads are windows; a window's address is the pair's first
        // row, its offset and, for the second channel, one row more.
        constexpr std::size_t row_bytes = frame_row * sizeof(float);
        for (int k = 0; k < channels; k += 2) {
            const char* base = reinterpret_cast<const char*>(f.interleaved + window_offset(k, 2));
            asm("" : "+r"(base));  // one register, so that each read is base + offset (+ row)
            std::uint32_t two[block_depths];
            for (int p = 0; p < block_depths; ++p) std::memcpy(&two[p], offset + p * channels + k, sizeof two[p]);
            for (int j = 0; j < 2; ++j)
                for (int p = 0; p < block_depths; ++p) {
                    const float* r = reinterpret_cast<const float*>(base + (two[p] >> (16 * j) & 0xffff) + j * row_bytes);
                    low[p] = _mm256_add_ps(low[p], _mm256_loadu_ps(r));
                    high[p] = _mm256_add_ps(high[p], _mm256_loadu_ps(r + 8));
                }
        }
        finish_block(f, c, iy, low, high);
    });
}

void exact_cubes_avx2(const float* x, float* out, std::size_t count) { cubes_avx(x, out, count); }
