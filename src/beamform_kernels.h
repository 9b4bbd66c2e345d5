// The DMAS-CF beamformer's inner loops, one set per instruction set, chosen
// at run time; every set gives the same floats bit for bit. The kernels see
// plain arrays only (this header pulls in no library templates, so that the
// files built for wider instruction sets define no shared inline code).
#pragma once

#include <cstddef>
#include <cstdint>

// A channel's record for sample n: the 15 values one point with delay n
// adds for that channel, 16 floats (one cache line):
//   lanes 0-4 sqrt_tab[n - 2 ... n + 2], 5-9 abs_tab[...], 10-14 sq_tab[...], 15 zero;
// values outside the channel are 0 (no point that reads them uses the record).
constexpr int record_floats = 16;
// Records between the starts of two channels: 33 more than the samples, so
// that the records one point reads from the 32 channels fall into different
// cache sets.
constexpr int channel_records = 2048 + 33;
constexpr std::size_t record_table_floats = std::size_t(32) * channel_records * record_floats;

namespace {  // internal to every file, also those built for wider instruction sets

// Offset of channel k's record for sample n in the record table, floats.
constexpr std::size_t record_offset(int k, int n)
{
    return (std::size_t(k) * channel_records + std::size_t(n)) * record_floats;
}

}  // namespace
constexpr std::size_t record_alignment = 64;  // bytes
constexpr int block_depths = 8;                // depths of one ray summed together

// One frame of one grid. Point (c, iy) is entry c * ray_depth + iy of the
// point tables, its 32 delays at 32 times that in delays.
struct beamform_frame {
    const float* sqrt_tab;  // 32 x 2048
    const float* abs_tab;   // 32 x 2048
    const float* sq_tab;    // 32 x 2048
    float* records;         // 32 x channel_records x 16, record_alignment-aligned; filled by the kernel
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
};

enum class beamform_path { portable, avx2, avx512 };

const char* beamform_path_name(beamform_path path);
// Built into this program and supported by this processor.
bool beamform_path_available(beamform_path path);
// The widest available path.
beamform_path best_beamform_path();

// Computes env_lin and env_logc of depths 0 ... depth - 1 of every ray.
void beamform(beamform_path path, const beamform_frame& frame);

// Shared by the kernels (portable code):
// the records of the frame;
void build_records_portable(const beamform_frame& frame);
// one point exactly as the plain loop does (any delays);
void beamform_point(const beamform_frame& frame, int c, int iy);
// true when every read of the `count` points from (c, iy) lies in 0 ... n_valid - 1.
bool points_in_range(const beamform_frame& frame, int c, int iy, int count);

void beamform_portable(const beamform_frame& frame);
void beamform_avx2(const beamform_frame& frame);
void beamform_avx512(const beamform_frame& frame);

// Test hook: out[i] = powf(x[i], 3.0f) for i < count (count a multiple of 8),
// through the given path's vector cube.
void exact_cubes(beamform_path path, const float* x, float* out, std::size_t count);
void exact_cubes_avx2(const float* x, float* out, std::size_t count);
