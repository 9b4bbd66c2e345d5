// The round-trip delays of a grid, in samples at 192 kHz, as 16-bit integers
// (the samples of a frame are at most 2048, so any delay outside the 16-bit
// range reads out of range exactly as its saturated value does), with the
// smallest and largest delay of every point. Built once per run with the
// run's grid, which its workers share read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "grid/geometry.h"
#include "grid/zeroed_allocator.h"

class delay_table {
public:
    int rays = 0;
    int depth = 0;  // points per ray

    delay_table() = default;  // no points
    // Allocates rays x depth points of 32 zero delays; throws std::bad_alloc
    // or std::length_error when that cannot be allocated. The zeros are the
    // system's fresh pages: nothing is written here, so the table's pages are
    // paid for where its points are first set (on the threads that build it).
    delay_table(int ray_count, int points_per_ray, std::size_t points_total);

    std::size_t point_index(int c, int iy) const { return std::size_t(c) * std::size_t(depth) + std::size_t(iy); }

    // The 32 delays of point (c, iy), microphone k at entry k.
    const std::int16_t* point(int c, int iy) const { return values.data() + point_index(c, iy) * mic_count; }
    // Delays of ray c, [depth x 32].
    const std::int16_t* ray(int c) const { return point(c, 0); }
    std::int16_t lowest(int c, int iy) const { return low[point_index(c, iy)]; }
    std::int16_t highest(int c, int iy) const { return high[point_index(c, iy)]; }

    // Sets point (c, iy)'s delays from 32 ints (saturated to 16 bits) and its extremes.
    void set_point(int c, int iy, const int* samples);
    // The same from 32 delays already in 16 bits.
    void set_point(int c, int iy, const std::int16_t* samples);

    std::size_t bytes() const { return (values.size() + low.size() + high.size()) * sizeof(std::int16_t); }

    const std::int16_t* all_values() const { return values.data(); }
    const std::int16_t* all_lowest() const { return low.data(); }
    const std::int16_t* all_highest() const { return high.data(); }

private:
    using table = std::vector<std::int16_t, zeroed_allocator<std::int16_t>>;
    table values;  // rays x depth x 32
    table low;     // rays x depth
    table high;    // rays x depth
};
