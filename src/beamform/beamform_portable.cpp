// The portable beamformer kernel and the plain per-point code every kernel
// falls back to.
#include <math.h>

#include <algorithm>
#include <cstring>

#include "beamform/beamform_kernels.h"
#include "beamform/beamform_traversal.h"
#include "beamform/exact_cube.h"

namespace {

constexpr int channels = 32;
constexpr int samples = 2048;

std::size_t point_index(const beamform_frame& f, int c, int iy) { return std::size_t(c) * f.ray_depth + iy; }

// Window positions m (0 ... 5) at which every read d_k + m - 2 of a point with
// delays in lo ... hi lies in 0 ... n_valid - 1; the point stops at its first
// window out of range.
int windows_in_range(int lo, int hi, int n_valid)
{
    if (lo < 2) return 0;
    // The largest delay sets the count: with n_valid 2040, hi 2037 gives 5 because its last read
    // is 2037 + 4 - 2 = 2039, while hi 2040 gives 2 (samples 2038 and 2039).
    return std::clamp(n_valid - hi + 2, 0, 5);
}

// The envelope of a point from its window sums (A, B and C of window m at
// 3 m, 3 m + 1 and 3 m + 2), windows from `windows` on giving E = 0.
float point_envelope(const float* s, int windows)
{
    float e[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int m = 0; m < windows; ++m) {
        const float a = s[3 * m], b = s[3 * m + 1], q = s[3 * m + 2];
        e[m] = exact_cube(a * a - b) / (b * b - q) / 1984.0f;
    }
    float env = std::fabs(e[0]);
    // A NaN compares false, so it becomes the result only from window 0: NaN then 3 yields NaN, 3
    // then NaN yields 3. The vector kernels follow the same rule, so another comparison would
    // break the bit-for-bit match.
    for (int m = 1; m < 5; ++m)
        if (std::fabs(e[m]) > env) env = std::fabs(e[m]);
    return env;
}

void store(const beamform_frame& f, std::size_t i, float env)
{
    f.env_lin[i] = env;
    // Adding 1 keeps a zero envelope at 0 instead of minus infinity; logf is the natural
    // logarithm, so env 1 gives about 13.86.
    f.env_logc[i] = 20.0f * logf(1.0f + env);
}

using lanes16 = float __attribute__((vector_size(64)));

}  // namespace

// Leaves each row's 16 padding floats unwritten. A 16-float load at delay 2045 starts at 3 * 2043
// = 6129 and ends on float 6144, the first of the padding, which falls in the ignored lane.
void interleave_portable(const beamform_frame& f)
{
    for (int k = 0; k < channels; ++k) {
        float* row = f.interleaved + std::size_t(k) * frame_row;
        for (int n = 0; n < samples; ++n) {
            row[3 * n] = f.sqrt_tab[k * samples + n];
            row[3 * n + 1] = f.abs_tab[k * samples + n];
            row[3 * n + 2] = f.sq_tab[k * samples + n];
        }
    }
}

void beamform_point(const beamform_frame& f, int c, int iy)
{
    const std::size_t i = point_index(f, c, iy);
    const std::int16_t* d = f.delays + i * channels;
    const int windows = windows_in_range(f.lowest[i], f.highest[i], f.n_valid);
    float s[16] = {};
    if (windows == 5) {
        for (int k = 0; k < channels; ++k) {
            const float* w = f.interleaved + window_offset(k, d[k]);
            for (int j = 0; j < 15; ++j) s[j] += w[j];
        }
    } else {
        for (int k = 0; k < channels; ++k) {
            // With windows 0 the inner loop reads nothing, even where n0 falls outside the
            // channel's samples, and the stored envelope is 0.
            const int n0 = k * samples + d[k] - 2;
            for (int m = 0; m < windows; ++m) {
                s[3 * m] += f.sqrt_tab[n0 + m];
                s[3 * m + 1] += f.abs_tab[n0 + m];
                s[3 * m + 2] += f.sq_tab[n0 + m];
            }
        }
    }
    store(f, i, point_envelope(s, windows));
}

void beamform_portable(const beamform_frame& f)
{
    // No delay is tested inside a block: all 256 must leave five windows in range, as
    // point_envelope is told 5 below.
    for_each_block(f, [&](int c, int iy) {
        const std::size_t first = point_index(f, c, iy);
        const std::int16_t* d = f.delays + first * channels;
        lanes16 acc[block_depths] = {};
        // Each point adds its channels in the order 0 ... 31, as beamform_point does; float sums
        // round by order, so another order could change the last bits.
        for (int k = 0; k < channels; ++k)
            for (int p = 0; p < block_depths; ++p) {
                lanes16 v;
                std::memcpy(&v, f.interleaved + window_offset(k, d[p * channels + k]), sizeof v);
                acc[p] += v;
            }
        for (int p = 0; p < block_depths; ++p) {
            float s[16];
            std::memcpy(s, &acc[p], sizeof s);
            store(f, first + p, point_envelope(s, 5));
        }
    });
}

const char* beamform_path_name(beamform_path path)
{
    switch (path) {
    case beamform_path::avx2: return "AVX2";
    case beamform_path::avx512: return "AVX-512";
    default: return "portable";
    }
}

bool beamform_path_available(beamform_path path)
{
    switch (path) {
    case beamform_path::portable: return true;
#if defined(BEAMFORM_X86_PATHS)
    // (the wider kernels' files are built with FMA too)
    case beamform_path::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    // AVX2 is required as well because this kernel finishes its blocks with 8-float AVX2 code.
    case beamform_path::avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    default: return false;
    }
}

beamform_path best_beamform_path()
{
    for (beamform_path path : {beamform_path::avx512, beamform_path::avx2})
        if (beamform_path_available(path)) return path;
    return beamform_path::portable;
}

void beamform(beamform_path path, const beamform_frame& frame)
{
    interleave_portable(frame);
    // The copy sets the range to every tile, so a range set by the caller has no effect here.
    beamform_frame all = frame;
    all.first_tile = 0;
    all.end_tile = beamform_tile_count(frame);
    beamform_tiles(path, all);
}

int beamform_tile_count(const beamform_frame& frame) { return std::max(1, tiles_across(frame) * tiles_up(frame)); }

void beamform_tile_rays(const beamform_frame& frame, int t, int& ix_begin, int& ix_end, int& iz_begin, int& iz_end)
{
    const int x_steps = frame.x_steps > 0 ? frame.x_steps : 1;
    const int z_steps = frame.rays / x_steps;
    ix_begin = t % tiles_across(frame) * tile_x;
    iz_begin = t / tiles_across(frame) * tile_z;
    // Tiles at the grid's edge are cut short: with tile_x 4 and x_steps 5, the second tile across
    // covers only ix 4.
    ix_end = std::min(ix_begin + tile_x, x_steps);
    iz_end = std::min(iz_begin + tile_z, z_steps);
}

void beamform_tiles(beamform_path path, const beamform_frame& frame)
{
    if (!beamform_path_available(path)) path = beamform_path::portable;
#if defined(BEAMFORM_X86_PATHS)
    if (path == beamform_path::avx512) return beamform_avx512(frame);
    if (path == beamform_path::avx2) return beamform_avx2(frame);
#endif
    beamform_portable(frame);
}

void exact_cubes(beamform_path path, const float* x, float* out, std::size_t count)
{
#if defined(BEAMFORM_X86_PATHS)
    // Both wide paths share the AVX2 cube, which writes whole groups of eight only.
    if (path != beamform_path::portable && beamform_path_available(path)) return exact_cubes_avx2(x, out, count);
#endif
    for (std::size_t i = 0; i < count; ++i) out[i] = exact_cube(x[i]);
}
