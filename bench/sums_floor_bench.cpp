// The floor of the beamformer's sums on this processor: the additions of one
// frame of the default grid (421,350 points x 32 channels x 16 floats, in
// channel order, 8 points in flight, two channels' offsets per 32-bit read)
// with every window in the first-level cache and nothing else done. No real
// kernel can be faster than this; the gap between the two window alignments
// is what the 12-byte sample stride of the interleaved frame costs.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int points = 53 * 53 * 150;
constexpr int channels = 32;
constexpr int in_flight = 8;
constexpr int blocks = (points + in_flight - 1) / in_flight;
constexpr int offset_sets = 16;        // different blocks of offsets, cycled
constexpr int window_bytes = 64;       // 16 floats
constexpr int buffer_bytes = 16 * 1024;  // the windows' buffer, cache-resident

// Offsets of windows at multiples of stride bytes in the buffer, pseudo-random.
std::vector<std::uint16_t> window_offsets(int stride)
{
    std::vector<std::uint16_t> offsets(std::size_t(offset_sets) * in_flight * channels);
    const int slots = (buffer_bytes - window_bytes) / stride;
    std::uint32_t x = 12345;
    for (auto& o : offsets) {
        x = x * 1103515245u + 12345u;
        o = std::uint16_t((x >> 8) % std::uint32_t(slots) * std::uint32_t(stride));
    }
    return offsets;
}

// offsets: [block][point][channel] byte offsets into buffer, as the kernel's.
__attribute__((target("avx2"))) float sums_avx2(const char* buffer, const std::uint16_t* offsets)
{
    __m256 total = _mm256_setzero_ps();
    for (int b = 0; b < blocks; ++b) {
        const std::uint16_t* o = offsets + std::size_t(b % offset_sets) * in_flight * channels;
        __m256 low[in_flight];
        __m256 high[in_flight];
#pragma GCC unroll 8
        for (int p = 0; p < in_flight; ++p) low[p] = high[p] = _mm256_setzero_ps();
        for (int k = 0; k < channels; k += 2) {
            std::uint32_t two[in_flight];
#pragma GCC unroll 8
            for (int p = 0; p < in_flight; ++p) std::memcpy(&two[p], o + p * channels + k, sizeof two[p]);
#pragma GCC unroll 2
            for (int j = 0; j < 2; ++j)
#pragma GCC unroll 8
                for (int p = 0; p < in_flight; ++p) {
                    const float* r = reinterpret_cast<const float*>(buffer + (two[p] >> (16 * j) & 0xffff));
                    low[p] = _mm256_add_ps(low[p], _mm256_loadu_ps(r));
                    high[p] = _mm256_add_ps(high[p], _mm256_loadu_ps(r + 8));
                }
        }
#pragma GCC unroll 8
        for (int p = 0; p < in_flight; ++p) total = _mm256_add_ps(total, _mm256_add_ps(low[p], high[p]));
    }
    return _mm256_cvtss_f32(total);
}

// One window of 16 floats a load, so 16-bit offsets and the rows' 32-bit
// ones (below) take the same loop.
template <class Offset>
__attribute__((target("avx512f"))) float sums_avx512(const char* buffer, const Offset* offsets)
{
    __m512 total = _mm512_setzero_ps();
    for (int b = 0; b < blocks; ++b) {
        const Offset* o = offsets + std::size_t(b % offset_sets) * in_flight * channels;
        __m512 acc[in_flight];
#pragma GCC unroll 8
        for (int p = 0; p < in_flight; ++p) acc[p] = _mm512_setzero_ps();
        for (int k = 0; k < channels; ++k)
#pragma GCC unroll 8
            for (int p = 0; p < in_flight; ++p)
                acc[p] = _mm512_add_ps(acc[p], _mm512_loadu_ps(buffer + o[p * channels + k]));
#pragma GCC unroll 8
        for (int p = 0; p < in_flight; ++p) total = _mm512_add_ps(total, acc[p]);
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, total);
    return lanes[0];
}

// The same sums with each channel's windows in a row of its own, rows as far
// apart as the interleaved frame's (frame_row floats) and each row's windows
// within 512 bytes, so that all windows still fit the first-level cache:
// what the frame's row layout costs beside the stride. Offsets are 32-bit,
// channel k's including k rows.
constexpr int row_bytes = (2048 * 3 + 16) * 4;
constexpr int row_span = 512;

std::vector<std::uint32_t> row_offsets(int stride)
{
    std::vector<std::uint32_t> offsets(std::size_t(offset_sets) * in_flight * channels);
    const int slots = (row_span - window_bytes) / stride;
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        x = x * 1103515245u + 12345u;
        offsets[i] = std::uint32_t(i % channels) * row_bytes + (x >> 8) % std::uint32_t(slots) * std::uint32_t(stride);
    }
    return offsets;
}

__attribute__((target("avx2"))) float sums_rows_avx2(const char* buffer, const std::uint32_t* offsets)
{
    __m256 total = _mm256_setzero_ps();
    for (int b = 0; b < blocks; ++b) {
        const std::uint32_t* o = offsets + std::size_t(b % offset_sets) * in_flight * channels;
        __m256 low[in_flight];
        __m256 high[in_flight];
#pragma GCC unroll 8
        for (int p = 0; p < in_flight; ++p) low[p] = high[p] = _mm256_setzero_ps();
        for (int k = 0; k < channels; ++k)
#pragma GCC unroll 8
            for (int p = 0; p < in_flight; ++p) {
                const float* r = reinterpret_cast<const float*>(buffer + o[p * channels + k]);
                low[p] = _mm256_add_ps(low[p], _mm256_loadu_ps(r));
                high[p] = _mm256_add_ps(high[p], _mm256_loadu_ps(r + 8));
            }
#pragma GCC unroll 8
        for (int p = 0; p < in_flight; ++p) total = _mm256_add_ps(total, _mm256_add_ps(low[p], high[p]));
    }
    return _mm256_cvtss_f32(total);
}

// range(0): 512 for AVX-512, 256 for AVX2; range(1): the windows' stride in
// bytes (16: every window on 16 bytes; 12: the frame's sample stride).
void BM_sums_floor(benchmark::State& state)
{
    const bool wide = state.range(0) == 512;
    if (wide ? !__builtin_cpu_supports("avx512f") : !__builtin_cpu_supports("avx2")) {
        state.SkipWithError(wide ? "no AVX-512 on this processor" : "no AVX2 on this processor");
        return;
    }
    alignas(64) static char buffer[buffer_bytes];
    for (int i = 0; i < buffer_bytes; i += 4) {
        const float v = float(i % 1000) * 1e-3f;
        std::memcpy(buffer + i, &v, sizeof v);
    }
    const auto offsets = window_offsets(int(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(wide ? sums_avx512(buffer, offsets.data()) : sums_avx2(buffer, offsets.data()));
    state.SetItemsProcessed(state.iterations());  // items: frames
    state.SetLabel(std::string(wide ? "AVX-512" : "AVX2") + (state.range(1) % 16 ? ", 12-byte stride" : ", aligned"));
}

// As BM_sums_floor, the windows in 32 rows a frame row apart.
void BM_sums_floor_rows(benchmark::State& state)
{
    const bool wide = state.range(0) == 512;
    if (wide ? !__builtin_cpu_supports("avx512f") : !__builtin_cpu_supports("avx2")) {
        state.SkipWithError(wide ? "no AVX-512 on this processor" : "no AVX2 on this processor");
        return;
    }
    static std::vector<float> frame(std::size_t(channels) * row_bytes / 4 + 16);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = float(i % 1000) * 1e-3f;
    const char* buffer = reinterpret_cast<const char*>(frame.data());
    const auto offsets = row_offsets(int(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(wide ? sums_avx512(buffer, offsets.data()) : sums_rows_avx2(buffer, offsets.data()));
    state.SetItemsProcessed(state.iterations());  // items: frames
    state.SetLabel(std::string(wide ? "AVX-512" : "AVX2") + (state.range(1) % 16 ? ", 12-byte stride" : ", aligned") +
                   ", 32 rows");
}

}  // namespace

BENCHMARK(BM_sums_floor_rows)
    ->ArgNames({"bits", "stride"})
    ->Args({256, 16})
    ->Args({256, 12})
    ->Args({512, 16})
    ->Args({512, 12})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_sums_floor)
    ->ArgNames({"bits", "stride"})
    ->Args({256, 16})
    ->Args({256, 12})
    ->Args({512, 16})
    ->Args({512, 12})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
