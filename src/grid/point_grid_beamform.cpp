// The grid's beamforming: one conditioned frame through the kernel of the
// grid's instruction set, then the depth limit and the strongest point.
#include "grid/point_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "beamform/beamform_kernels.h"
#include "beamform/exact_logf.h"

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

float point_grid::dmas_cf_env(const float_table& sqrt_tab, const float_table& abs_tab,
                              const float_table& sq_tab, int n_samples, int& y_limit)
{
    begin_frame(sqrt_tab, abs_tab, sq_tab, n_samples);
    beamform_tiles(0, tile_count());
    return end_frame(y_limit);
}

void point_grid::begin_frame(const float_table& sqrt_tab, const float_table& abs_tab, const float_table& sq_tab,
                             int n_samples)
{
    const int depth = std::clamp(y_steps, 0, ray_depth);
    const int n_valid = std::clamp(n_samples, 0, channel_samples);
    frame = beamform_frame{&sqrt_tab[0][0],
                           &abs_tab[0][0],
                           &sq_tab[0][0],
                           interleaved.get(),
                           shared_delays ? shared_delays->all_values() : nullptr,
                           shared_delays ? shared_delays->all_lowest() : nullptr,
                           shared_delays ? shared_delays->all_highest() : nullptr,
                           env_lin_table.data(),
                           env_logc_table.data(),
                           ray_count(),
                           x_steps,
                           ray_depth,
                           depth,
                           n_valid,
                           vector_logf};
    // A grid of take_results has no frame copy: it computes nothing.
    if (ray_count() > 0 && depth > 0 && interleaved)
        interleave_portable(frame);
    else
        frame.rays = 0;
}

int point_grid::tile_count() const
{
    beamform_frame rays{};
    rays.rays = ray_count();
    rays.x_steps = x_steps;
    return beamform_tile_count(rays);
}

void point_grid::beamform_tiles(int first_tile, int end_tile)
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
            for (int ix = ix_begin; ix < ix_end; ++ix) summarise_ray(ray_index(ix, iz, x_steps));
    }
}

void point_grid::summarise_ray(int c)
{
    const int depth = frame.depth;
    const int n_valid = frame.n_valid;
    // The first depth that reads at or past the end of the samples.
    const std::int16_t* highest = shared_delays->all_highest() + shared_delays->point_index(c, 0);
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
    ray_largest[c] = largest_magnitude(env_lin(c), depth);
}

float point_grid::end_frame(int& y_limit)
{
    const int depth = frame.depth;
    y_limit = depth;
    max_value = 0.0f;

    // Rays that no tile computed (a grid without a frame copy).
    if (frame.rays == 0)
        for (int c = 0; c < ray_count(); ++c) summarise_ray(c);

    for (int c = 0; c < ray_count(); ++c) y_limit = std::min(y_limit, ray_limit[c]);

    // The strongest point in visiting order (ix, then iz, then iy): the first
    // point of the largest |env_lin|, found as the first ray whose largest
    // value exceeds those of all rays before it, then its first depth of that
    // value (values that are not a number never count).
    int best_ray = -1;
    for (int ix = 0; ix < x_steps; ++ix)
        for (int iz = 0; iz < z_steps; ++iz) {
            const int c = ray_index(ix, iz, x_steps);
            if (ray_largest[c] > max_value) {
                max_value = ray_largest[c];
                max_x = ix;
                max_z = iz;
                best_ray = c;
            }
        }
    if (best_ray >= 0) {
        const float* lin = env_lin(best_ray);
        int iy = 0;
        while (std::fabs(lin[iy]) != max_value) ++iy;
        max_y = iy;
    }
    max_log = 20.0f * std::log(1.0f + max_value);
    return max_log;
}
