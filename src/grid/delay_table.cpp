/*
 * Stores each point's microphone delays as one block and derives the point's extremes during the
 * same copy, so the low and high tables stay in step with the values.
 */
#include "grid/delay_table.h"

#include <algorithm>
#include <climits>
#include <utility>

delay_table::delay_table(int ray_count, int points_per_ray, std::size_t points_total)
    : rays(ray_count), depth(points_per_ray), values(points_total * mic_count), low(points_total), high(points_total)
{
}

void delay_table::set_point(int c, int iy, const int* samples)
{
    std::int16_t d[mic_count];
    // Without the clamp the cast would wrap: 40000 is stored as 32767, not as -25536.
    for (int k = 0; k < mic_count; ++k) d[k] = std::int16_t(std::clamp(samples[k], INT16_MIN, INT16_MAX));
    set_point(c, iy, d);
}

void delay_table::set_point(int c, int iy, const std::int16_t* samples)
{
    std::int16_t* d = values.data() + point_index(c, iy) * mic_count;
    std::int16_t lo = samples[0], hi = samples[0];
    for (int k = 0; k < mic_count; ++k) {
        d[k] = samples[k];
        lo = std::min(lo, samples[k]);
        hi = std::max(hi, samples[k]);
    }
    low[point_index(c, iy)] = lo;
    high[point_index(c, iy)] = hi;
}
