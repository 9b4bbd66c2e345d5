// The beamformer in three steps, as the frame loop's workers share a frame:
// tiles in any order, on several threads, several grids at once, give the
// plain loop's results bit for bit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dmas_cf_reference.h"
#include "point_grid_support.h"

using grid_test::beamformed;
using grid_test::expect_bit_exact;
using grid_test::collect_results;
using grid_test::make_tables;
using grid_test::reference_dmas_cf;
using grid_test::run_init;
using grid_test::scoped_work_dir;
using grid_test::small_config;

TEST(SharedFrame, TilesInAnyOrderOnSeveralThreadsMatchThePlainLoop)
{
    scoped_work_dir dir;
    // Rays that do not fill the last tiles (13 x 11 rays; tiles of 4 x 8).
    std::vector<point_grid> grids(2);
    for (point_grid& grid : grids) ASSERT_EQ(run_init(grid, small_config(-30.0f, -25.0f, 600.0f)).status, 0);
    const int tiles = grids[0].tile_count();
    ASSERT_EQ(tiles, 4 * 2);
    auto echo = make_tables();
    echo->fill_random(5);
    const int c = ray_index(9, 7, grids[0].x_steps);  // a ray of the last, partial tiles
    for (int k = 0; k < 32; ++k) echo->set(k, grids[0].delays(c)[70 * 32 + k], 0.9f);
    auto noise = make_tables();
    noise->fill_random(6);
    // Frame 1 has too few samples for the far points.
    const int n_samples[2] = {1898, 700};
    const grid_test::frame_tables* tables[2] = {echo.get(), noise.get()};

    grids[0].begin_frame(echo->sqrt_tab, echo->abs_tab, echo->sq_tab, n_samples[0]);
    grids[1].begin_frame(noise->sqrt_tab, noise->abs_tab, noise->sq_tab, n_samples[1]);
    // Three threads take the two frames' tiles, last first, the frames interleaved.
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&] {
            for (int i = next++; i < 2 * tiles; i = next++) grids[i % 2].beamform_tiles(tiles - 1 - i / 2, tiles - i / 2);
        });
    for (std::thread& t : threads) t.join();

    for (int f = 0; f < 2; ++f) {
        int y_limit = -7;
        const float result = grids[f].end_frame(y_limit);
        const beamformed expected = reference_dmas_cf(grids[f], *tables[f], n_samples[f]);
        expect_bit_exact(collect_results(grids[f], result, y_limit), expected);
    }
    EXPECT_EQ(grids[0].max_x, 9);
    EXPECT_EQ(grids[0].max_z, 7);
    EXPECT_EQ(grids[0].max_y, 70);
    int y_limit = 0;
    grids[1].end_frame(y_limit);
    EXPECT_LT(y_limit, 150);
}
