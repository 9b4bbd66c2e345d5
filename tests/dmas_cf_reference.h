// The plain beamformer as the independent reference of the optimised one,
// and the comparison of everything one call leaves behind, bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "literal_dmas_cf.h"
#include "point_grid_support.h"

namespace grid_test {

inline beamformed reference_dmas_cf(const point_grid& grid, const frame_tables& t, int n_samples)
{
    return literal_dmas_cf(grid, t.sqrt_tab, t.abs_tab, t.sq_tab, n_samples);
}

// What the grid holds after a frame, with the beamformer's result and depth
// limit; points beyond y_steps keep whatever they held.
inline beamformed collect_results(const point_grid& grid, float result, int y_limit)
{
    beamformed r;
    r.result = result;
    r.y_limit = y_limit;
    for (int c = 0; c < grid.ray_count(); ++c) {
        r.lin.insert(r.lin.end(), grid.env_lin(c), grid.env_lin(c) + grid.ray_depth);
        r.logc.insert(r.logc.end(), grid.env_logc(c), grid.env_logc(c) + grid.ray_depth);
    }
    r.max_x = grid.max_x;
    r.max_y = grid.max_y;
    r.max_z = grid.max_z;
    r.max_value = grid.max_value;
    r.max_log = grid.max_log;
    return r;
}

// Runs the grid's beamformer and collects the same things.
inline beamformed run_dmas_cf(point_grid& grid, const frame_tables& t, int n_samples)
{
    int y_limit = 0;
    const float result = grid.dmas_cf_env(t.sqrt_tab, t.abs_tab, t.sq_tab, n_samples, y_limit);
    return collect_results(grid, result, y_limit);
}

inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

inline void expect_bit_exact(const beamformed& actual, const beamformed& expected)
{
    ASSERT_EQ(actual.lin.size(), expected.lin.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < expected.lin.size() && mismatches < 5; ++i) {
        if (bits(actual.lin[i]) != bits(expected.lin[i]) || bits(actual.logc[i]) != bits(expected.logc[i])) {
            ADD_FAILURE() << "point " << i << ": env " << actual.lin[i] << " / " << actual.logc[i] << ", expected "
                          << expected.lin[i] << " / " << expected.logc[i];
            ++mismatches;
        }
    }
    EXPECT_EQ(bits(actual.max_value), bits(expected.max_value));
    EXPECT_EQ(bits(actual.max_log), bits(expected.max_log));
    EXPECT_EQ(bits(actual.result), bits(expected.result));
    EXPECT_EQ(actual.max_x, expected.max_x);
    EXPECT_EQ(actual.max_y, expected.max_y);
    EXPECT_EQ(actual.max_z, expected.max_z);
    EXPECT_EQ(actual.y_limit, expected.y_limit);
}

}  // namespace grid_test
