// The order in which every kernel visits a frame: tiles of 4 x 8 rays (a
// range of them per call), and in a tile blocks of 8 depths of one ray (the
// last block of a ray moved back so that it ends at the ray's last depth,
// recomputing a few points); a block with a read out of range is done point
// by point by the plain code. Results do not depend on the order.
#pragma once

#include <cstdint>
#include <cstring>

#include "beamform/beamform_kernels.h"

namespace {

constexpr int tile_x = 4;  // rays across
constexpr int tile_z = 8;  // rays up

// True when every read of the 8 points from (c, iy) lies in 0 ... n_valid - 1.
inline bool block_in_range(const beamform_frame& f, int c, int iy)
{
    using lanes8 = std::int16_t __attribute__((vector_size(16)));
    static_assert(block_depths == 8);
    const std::size_t first = std::size_t(c) * f.ray_depth + iy;
    if (f.n_valid < 5) return false;
    lanes8 lowest, highest;
    std::memcpy(&lowest, f.lowest + first, sizeof lowest);
    std::memcpy(&highest, f.highest + first, sizeof highest);
    const lanes8 inside = (lowest >= 2) & (highest <= std::int16_t(f.n_valid - 3));
    std::uint64_t half[2];
    std::memcpy(half, &inside, sizeof half);
    return (half[0] & half[1]) == ~std::uint64_t(0);
}

// Tile t covers rays ix0 ... ix0 + tile_x - 1 and iz0 ... iz0 + tile_z - 1,
// t = (iz0 / tile_z) * tiles across + ix0 / tile_x.
inline int tiles_across(const beamform_frame& f) { return ((f.x_steps > 0 ? f.x_steps : 1) + tile_x - 1) / tile_x; }
inline int tiles_up(const beamform_frame& f)
{
    const int z_steps = f.rays / (f.x_steps > 0 ? f.x_steps : 1);
    return (z_steps + tile_z - 1) / tile_z;
}

template <class Block>
void for_each_block(const beamform_frame& f, Block&& block)
{
    const int x_steps = f.x_steps > 0 ? f.x_steps : 1;
    const int z_steps = f.rays / x_steps;
    const int across = tiles_across(f);
    const int end = f.end_tile < across * tiles_up(f) ? f.end_tile : across * tiles_up(f);
    for (int t = f.first_tile; t < end; ++t) {
        const int iz0 = t / across * tile_z;
        const int ix0 = t % across * tile_x;
        if (f.depth < block_depths) {
            for (int iz = iz0; iz < iz0 + tile_z && iz < z_steps; ++iz)
                for (int ix = ix0; ix < ix0 + tile_x && ix < x_steps; ++ix)
                    for (int iy = 0; iy < f.depth; ++iy) beamform_point(f, ix + iz * x_steps, iy);
            continue;
        }
        // Within a tile of neighbouring rays the depth blocks in turn: the
        // rays of a tile read nearly the same samples at the same depths,
        // which then stay in the cache.
        for (int iy = 0; iy < f.depth; iy += block_depths) {
            const int start = iy + block_depths <= f.depth ? iy : f.depth - block_depths;
            for (int iz = iz0; iz < iz0 + tile_z && iz < z_steps; ++iz)
                for (int ix = ix0; ix < ix0 + tile_x && ix < x_steps; ++ix) {
                    const int c = ix + iz * x_steps;
                    // The delays of this ray's next block, read one tile pass later.
                    if (start + 2 * block_depths <= f.depth) {
                        const std::int16_t* next = f.delays + (std::size_t(c) * f.ray_depth + start + block_depths) * 32;
                        for (int p = 0; p < block_depths; ++p) __builtin_prefetch(next + p * 32);
                    }
                    if (block_in_range(f, c, start)) {
                        block(c, start);
                    } else {
                        for (int p = 0; p < block_depths; ++p) beamform_point(f, c, start + p);
                    }
                }
        }
    }
}

}  // namespace
