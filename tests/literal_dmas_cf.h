// The DMAS-CF beamformer written out point by point, window by window,
// channel by channel, with the library's powf and logf: the literal algorithm,
// for the tests' comparisons and the benchmark's baseline.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "signal/channel_tables.h"
#include "grid/frame_volume.h"

namespace grid_test {

// What one beamforming call leaves behind.
struct beamformed {
    std::vector<float> lin;   // ray-major, ray_depth per ray
    std::vector<float> logc;
    int max_x = 0;
    int max_y = 0;
    int max_z = 0;
    float max_value = 0.0f;
    float max_log = 0.0f;
    float result = 0.0f;
    int y_limit = 0;
};

// The beamformer written out point by point, window by window, channel by
// channel: a point that reads outside 0 ... min(n_samples, 2048) - 1 gets
// E = 0 from that window on; only reads at or past the end lower y_limit,
// which stays at or above 0.
// Of `volume`'s grid to its depth, starting from its strongest point.
inline beamformed literal_dmas_cf(const frame_volume& volume, const float_table& sqrt_tab, const float_table& abs_tab,
                                  const float_table& sq_tab, int n_samples)
{
    const point_grid& grid = volume.grid();
    beamformed r;
    r.lin.assign(std::size_t(grid.ray_count()) * grid.y_steps, 0.0f);
    r.logc = r.lin;
    r.max_x = volume.max_x;
    r.max_y = volume.max_y;
    r.max_z = volume.max_z;
    const int depth = std::min(std::max(volume.y_steps, 0), grid.y_steps);
    const long long n_valid = std::min(std::max(n_samples, 0), channel_samples);
    r.y_limit = depth;
    for (int ix = 0; ix < grid.x_steps; ++ix) {
        for (int iz = 0; iz < grid.z_steps; ++iz) {
            const int c = ix + iz * grid.x_steps;
            for (int iy = 0; iy < depth; ++iy) {
                bool out_of_range = false;
                float e[5];
                for (int m = 0; m < 5; ++m) {
                    float a = 0.0f, b = 0.0f, q = 0.0f;
                    for (int k = 0; k < 32; ++k) {
                        const long long n = (long long)grid.delay(c, iy, k) + m - 2;
                        if (n >= 0 && n < n_valid) {
                            a += sqrt_tab[k][n];
                            b += abs_tab[k][n];
                            q += sq_tab[k][n];
                        } else {
                            out_of_range = true;
                            if (n >= n_valid) r.y_limit = std::max(0, std::min(r.y_limit, iy - 1));
                        }
                    }
                    e[m] = out_of_range ? 0.0f : std::pow(a * a - b, 3.0f) / (b * b - q) / 1984.0f;
                }
                float env = std::fabs(e[0]);
                for (int m = 1; m < 5; ++m)
                    if (std::fabs(e[m]) > env) env = std::fabs(e[m]);
                r.lin[std::size_t(c) * grid.y_steps + iy] = env;
                r.logc[std::size_t(c) * grid.y_steps + iy] = 20.0f * std::log(1.0f + env);
                if (std::fabs(env) > r.max_value) {
                    r.max_value = std::fabs(env);
                    r.max_x = ix;
                    r.max_y = iy;
                    r.max_z = iz;
                }
            }
        }
    }
    r.max_log = 20.0f * std::log(1.0f + r.max_value);
    r.result = r.max_log;
    return r;
}

}  // namespace grid_test
