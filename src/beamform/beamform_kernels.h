// The DMAS-CF beamformer's inner loops, one set per instruction set, chosen
// at run time; every set gives the same floats bit for bit. The kernels see
// plain arrays only (this header pulls in no library templates, so that the
// files built for wider instruction sets define no shared inline code).
#pragma once

#include <cstddef>
#include <cstdint>

// The frame as the kernels read it: per channel, the sqrt_tab, abs_tab and
// sq_tab values of each sample side by side, so that the 15 values a point
// with delay d adds for that channel (5 window positions x 3 tables) are the
// 15 adjacent floats from window_offset(k, d); a 16th float is read with them
// and ignored. Rows are padded so that the 32 channels do not share cache sets.
constexpr std::size_t frame_row = std::size_t(2048) * 3 + 16;  // floats
constexpr std::size_t interleaved_floats = 32 * frame_row;
constexpr std::size_t interleaved_alignment = 64;  // bytes

namespace {  // internal to every file, also those built for wider instruction sets

// Where channel k's windows for delay d (2 <= d <= 2045) start, floats.
constexpr std::size_t window_offset(int k, int d) { return std::size_t(k) * frame_row + std::size_t(3 * (d - 2)); }

}  // namespace

constexpr int block_depths = 8;  // depths of one ray summed together

// One frame of one grid. Point (c, iy) is entry c * ray_depth + iy of the
// point tables, its 32 delays at 32 times that in delays.
struct beamform_frame {
    const float* sqrt_tab;  // 32 x 2048
    const float* abs_tab;   // 32 x 2048
    const float* sq_tab;    // 32 x 2048
    float* interleaved;     // 32 x frame_row, interleaved_alignment-aligned; filled by the kernel
    const std::int16_t* delays;   // rays x ray_depth x 32, samples
    const std::int16_t* lowest;   // rays x ray_depth, smallest delay of the point
    const std::int16_t* highest;  // rays x ray_depth, largest delay of the point
    float* env_lin;   // rays x ray_depth
    float* env_logc;  // rays x ray_depth
    int rays;     // x_steps x z_steps; ray c = ix + iz * x_steps
    int x_steps;
    int ray_depth;
    int depth;    // depths 0 ... depth - 1 of every ray are computed (depth <= ray_depth)
    int n_valid;  // valid samples per channel, 0 ... 2048
    bool vector_logf;  // the vector kernels may use their logf (vector_logf_matches_library)
    // The tiles first_tile ... end_tile - 1 of the frame's beamform_tiles
    // order are computed (all by default).
    int first_tile = 0;
    int end_tile = 1 << 30;
};

enum class beamform_path { portable, avx2, avx512 };

const char* beamform_path_name(beamform_path path);
// Built into this program and supported by this processor.
bool beamform_path_available(beamform_path path);
// The widest available path.
beamform_path best_beamform_path();

// Computes env_lin and env_logc of depths 0 ... depth - 1 of every ray:
// the interleaved frame, then every tile.
void beamform(beamform_path path, const beamform_frame& frame);

// A frame's rays in tiles (beamform_traversal.h), at least one: tiles are
// computed independently, in any order and on any threads, once the
// interleaved frame is filled.
int beamform_tile_count(const beamform_frame& frame);
// Computes the tiles frame.first_tile ... frame.end_tile - 1 from the
// interleaved frame.
void beamform_tiles(beamform_path path, const beamform_frame& frame);
// The rays of tile t: ix in ix_begin ... ix_end - 1, iz in iz_begin ... iz_end - 1.
void beamform_tile_rays(const beamform_frame& frame, int t, int& ix_begin, int& ix_end, int& iz_begin, int& iz_end);

// Shared by the kernels (portable code):
// the interleaved frame;
void interleave_portable(const beamform_frame& frame);
// one point exactly as the plain loop does (any delays).
void beamform_point(const beamform_frame& frame, int c, int iy);

// The kernels, on the tiles of beamform_tiles.
void beamform_portable(const beamform_frame& frame);
void beamform_avx2(const beamform_frame& frame);
void beamform_avx512(const beamform_frame& frame);

// Test hook: out[i] = powf(x[i], 3.0f) for i < count (count a multiple of 8),
// through the given path's vector cube.
void exact_cubes(beamform_path path, const float* x, float* out, std::size_t count);
void exact_cubes_avx2(const float* x, float* out, std::size_t count);
