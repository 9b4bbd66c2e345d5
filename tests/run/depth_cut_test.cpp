// The depth cut after a frame whose samples ran out: it lowers that worker's
// volume depth for the frames that follow and leaves the run's grid, which
// every worker shares, as init built it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <memory>
#include <string>

#include "dmas_cf_reference.h"
#include "point_grid_support.h"
#include "run/frame_shape.h"

using grid_test::beamformed;
using grid_test::bits;
using grid_test::expect_bit_exact;
using grid_test::make_tables;
using grid_test::reference_dmas_cf;
using grid_test::run_dmas_cf;

TEST(DepthCut, LowersTheWorkersVolumeAndLeavesTheSharedGridAlone)
{
    grid_test::scoped_work_dir dir;
    point_grid built;
    ASSERT_EQ(grid_test::run_init(built, grid_test::small_config(-30.0f, -20.0f, 600.0f)).status, 0);
    const auto grid = std::make_shared<const point_grid>(std::move(built));
    ASSERT_EQ(grid->y_steps, 150);
    beamform_workspace cut_worker(grid), other_worker(grid);
    frame_volume cut_volume(grid), other_volume(grid);
    auto t = make_tables();
    t->fill_random(9);

    // 600 samples reach only part of the way: the frame says how far.
    const beamformed first = run_dmas_cf(cut_worker, cut_volume, *t, 600);
    ASSERT_GT(first.y_limit, 0);
    ASSERT_LT(first.y_limit, 150);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(apply_depth_cut(cut_volume, first.y_limit, std::chrono::milliseconds(0)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: dmas_cf out of range, limiting to " + std::to_string(first.y_limit) + " y_steps\n");
    EXPECT_EQ(cut_volume.y_steps, first.y_limit);
    EXPECT_EQ(cut_volume.ray_depth, 150);
    EXPECT_EQ(grid->y_steps, 150);
    // The same limit again (the next frame of the run): nothing to say.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(apply_depth_cut(cut_volume, first.y_limit, std::chrono::milliseconds(0)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The next frame of the cut worker computes only the depths before the
    // limit; the points beyond keep what they held.
    for (int c = 0; c < cut_volume.ray_count(); ++c)
        std::fill(cut_volume.env_lin(c), cut_volume.env_lin(c) + cut_volume.ray_depth, -1.0f);
    const beamformed expected = reference_dmas_cf(cut_volume, *t, 600);
    const beamformed next = run_dmas_cf(cut_worker, cut_volume, *t, 600);
    EXPECT_EQ(next.y_limit, first.y_limit);
    for (std::size_t i = 0; i < next.lin.size(); ++i) {
        const int iy = int(i % 150);
        if (iy < first.y_limit)
            ASSERT_EQ(bits(next.lin[i]), bits(expected.lin[i])) << i;
        else
            ASSERT_EQ(next.lin[i], -1.0f) << i;
    }

    // Another worker's volume of the same grid still has all of its depths.
    EXPECT_EQ(other_volume.y_steps, 150);
    const beamformed full_expected = reference_dmas_cf(other_volume, *t, 2048);
    const beamformed full = run_dmas_cf(other_worker, other_volume, *t, 2048);
    expect_bit_exact(full, full_expected);
    EXPECT_EQ(full.y_limit, 150);
}
