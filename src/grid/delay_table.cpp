#include "grid/delay_table.h"

#include <algorithm>
#include <climits>
#include <utility>

delay_table::delay_table(int ray_count, int points_per_ray, std::size_t points_total)
    : rays(ray_count), depth(points_per_ray)
{
    values.assign(points_total * mic_count, 0);
    low.assign(points_total, 0);
    high.assign(points_total, 0);
}

void delay_table::set_point(int c, int iy, const int* samples)
{
    std::int16_t* d = values.data() + point_index(c, iy) * mic_count;
    for (int k = 0; k < mic_count; ++k) d[k] = std::int16_t(std::clamp(samples[k], INT16_MIN, INT16_MAX));
    const auto [lo, hi] = std::minmax_element(d, d + mic_count);
    low[point_index(c, iy)] = *lo;
    high[point_index(c, iy)] = *hi;
}
