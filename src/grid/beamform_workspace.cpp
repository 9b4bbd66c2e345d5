// A worker's beamforming: one conditioned frame through the kernel of the
// workspace's instruction set, then the depth limit and the strongest point.
#include "grid/beamform_workspace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include <sys/mman.h>

#include "beamform/beamform_kernels.h"
#include "beamform/exact_logf.h"
#include "grid/grid_memory.h"

namespace {

// The largest |v[i]| of i < n (0 when none exceeds 0; values that are not a
// number never count), 4 lanes at a time.
float largest_magnitude(const float* v, int n)
{
    using lanes4 = float __attribute__((vector_size(16)));
    using mask4 = std::int32_t __attribute__((vector_size(16)));
    lanes4 largest = {0.0f, 0.0f, 0.0f, 0.0f};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        lanes4 x;
        std::memcpy(&x, v + i, sizeof x);
        x = lanes4(mask4(x) & 0x7fffffff);
        largest = x > largest ? x : largest;
    }
    float result = 0.0f;
    for (int l = 0; l < 4; ++l) result = largest[l] > result ? largest[l] : result;
    for (; i < n; ++i) result = std::fabs(v[i]) > result ? std::fabs(v[i]) : result;
    return result;
}

}  // namespace

beamform_workspace::beamform_workspace(std::shared_ptr<const point_grid> grid) : grid_(std::move(grid))
{
    const std::size_t rays = std::size_t(std::max(grid_->ray_count(), 0));
    allocate_table(ray_largest, rays, 1);
    allocate_table(ray_limit, rays, 1);
    // On pages of its own (aligned to a cache line): fresh zero pages,
    // touched first by the worker's first frame.
    const std::size_t bytes = interleaved_floats * sizeof(float);
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) grid_out_of_memory(1);
    static_assert(interleaved_alignment <= 4096);
    interleaved.reset(static_cast<float*>(pages));
    interleaved_bytes = bytes;
}

void beamform_workspace::free_memory::operator()(float* p) const { munmap(p, interleaved_floats * sizeof(float)); }

float beamform_workspace::dmas_cf_env(const float_table& sqrt_tab, const float_table& abs_tab,
                                      const float_table& sq_tab, int n_samples, frame_volume& out, int& y_limit)
{
    begin_frame(sqrt_tab, abs_tab, sq_tab, n_samples, out);
    beamform_tiles(0, tile_count());
    return end_frame(y_limit);
}

void beamform_workspace::begin_frame(const float_table& sqrt_tab, const float_table& abs_tab,
                                     const float_table& sq_tab, int n_samples, frame_volume& out)
{
    out_ = &out;
    const delay_table& delays = grid_->delay_tables();
    const int depth = std::clamp(out.y_steps, 0, out.ray_depth);
    const int n_valid = std::clamp(n_samples, 0, channel_samples);
    frame = beamform_frame{&sqrt_tab[0][0],
                           &abs_tab[0][0],
                           &sq_tab[0][0],
                           interleaved.get(),
                           delays.all_values(),
                           delays.all_lowest(),
                           delays.all_highest(),
                           out.env_lin_data(),
                           out.env_logc_data(),
                           out.ray_count(),
                           out.x_steps,
                           out.ray_depth,
                           depth,
                           n_valid,
                           vector_logf};
    if (out.ray_count() > 0 && depth > 0)
        interleave_portable(frame);
    else
        frame.rays = 0;
}

int beamform_workspace::tile_count() const
{
    beamform_frame rays{};
    rays.rays = grid_->ray_count();
    rays.x_steps = grid_->x_steps;
    return beamform_tile_count(rays);
}

void beamform_workspace::beamform_tiles(int first_tile, int end_tile)
{
    if (frame.rays == 0) return;
    beamform_frame tiles = frame;
    tiles.first_tile = first_tile;
    tiles.end_tile = std::min(end_tile, tile_count());
    ::beamform_tiles(path, tiles);
    // A tile holds all depths of its rays: they are done.
    for (int t = tiles.first_tile; t < tiles.end_tile; ++t) {
        int ix_begin, ix_end, iz_begin, iz_end;
        beamform_tile_rays(frame, t, ix_begin, ix_end, iz_begin, iz_end);
        for (int iz = iz_begin; iz < iz_end; ++iz)
            for (int ix = ix_begin; ix < ix_end; ++ix) summarise_ray(ray_index(ix, iz, frame.x_steps));
    }
}

void beamform_workspace::summarise_ray(int c)
{
    const int depth = frame.depth;
    const int n_valid = frame.n_valid;
    // The first depth that reads at or past the end of the samples.
    const delay_table& delays = grid_->delay_tables();
    const std::int16_t* highest = delays.all_highest() + delays.point_index(c, 0);
    int limit = depth;
    int reach = 0;  // largest delay of the ray's first depths, in blocks of 8
    int iy = 0;
    for (; iy + 8 <= depth; iy += 8) {
        for (int p = 0; p < 8; ++p) reach = std::max(reach, int(highest[iy + p]));
        if (reach + 2 >= n_valid) break;
    }
    for (; iy < depth; ++iy)
        if (highest[iy] + 2 >= n_valid) {
            limit = std::max(0, iy - 1);
            break;
        }
    ray_limit[c] = limit;
    ray_largest[c] = largest_magnitude(out_->env_lin(c), depth);
}

float beamform_workspace::end_frame(int& y_limit)
{
    frame_volume& out = *out_;
    const int depth = frame.depth;
    const int rays = out.ray_count();
    y_limit = depth;
    out.max_value = 0.0f;

    // Rays that no tile computed (nothing to compute).
    if (frame.rays == 0)
        for (int c = 0; c < rays; ++c) summarise_ray(c);

    for (int c = 0; c < rays; ++c) y_limit = std::min(y_limit, ray_limit[c]);

    // The strongest point in visiting order (ix, then iz, then iy): the first
    // point of the largest |env_lin|, found as the first ray whose largest
    // value exceeds those of all rays before it, then its first depth of that
    // value (values that are not a number never count).
    int best_ray = -1;
    for (int ix = 0; ix < out.x_steps; ++ix)
        for (int iz = 0; iz < out.z_steps; ++iz) {
            const int c = ray_index(ix, iz, out.x_steps);
            if (ray_largest[c] > out.max_value) {
                out.max_value = ray_largest[c];
                out.max_x = ix;
                out.max_z = iz;
                best_ray = c;
            }
        }
    if (best_ray >= 0) {
        const float* lin = out.env_lin(best_ray);
        int iy = 0;
        while (std::fabs(lin[iy]) != out.max_value) ++iy;
        out.max_y = iy;
    }
    out.max_log = 20.0f * std::log(1.0f + out.max_value);
    return out.max_log;
}
