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

inline beamformed reference_dmas_cf(const frame_volume& volume, const frame_tables& t, int n_samples)
{
    return literal_dmas_cf(volume, t.sqrt_tab, t.abs_tab, t.sq_tab, n_samples);
}

// What the volume holds after a frame, with the beamformer's result and
// depth limit; points beyond its y_steps keep whatever they held.
inline beamformed collect_results(const frame_volume& volume, float result, int y_limit)
{
    beamformed r;
    r.result = result;
    r.y_limit = y_limit;
    for (int c = 0; c < volume.ray_count(); ++c) {
        r.lin.insert(r.lin.end(), volume.env_lin(c), volume.env_lin(c) + volume.ray_depth);
        r.logc.insert(r.logc.end(), volume.env_logc(c), volume.env_logc(c) + volume.ray_depth);
    }
    r.max_x = volume.max_x;
    r.max_y = volume.max_y;
    r.max_z = volume.max_z;
    r.max_value = volume.max_value;
    r.max_log = volume.max_log;
    return r;
}

// Runs the workspace's beamformer into the volume and collects the same things.
inline beamformed run_dmas_cf(beamform_workspace& workspace, frame_volume& volume, const frame_tables& t,
                              int n_samples)
{
    int y_limit = 0;
    const float result = workspace.dmas_cf_env(t.sqrt_tab, t.abs_tab, t.sq_tab, n_samples, volume, y_limit);
    return collect_results(volume, result, y_limit);
}
inline beamformed run_dmas_cf(imaging& run, const frame_tables& t, int n_samples)
{
    return run_dmas_cf(run.workspace, run.volume, t, n_samples);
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
