// The beamformer in three steps, as the frame loop's workers share a frame:
// tiles in any order, on several threads, several workspaces at once over
// the run's one grid, give the plain loop's results bit for bit.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "dmas_cf_reference.h"
#include "point_grid_support.h"

using grid_test::beamformed;
using grid_test::collect_results;
using grid_test::expect_bit_exact;
using grid_test::make_tables;
using grid_test::reference_dmas_cf;
using grid_test::run_init;
using grid_test::scoped_work_dir;
using grid_test::small_config;

namespace {

// Rays that do not fill the last tiles (13 x 11 rays; tiles of 4 x 8).
std::shared_ptr<const point_grid> shared_grid()
{
    point_grid grid;
    EXPECT_EQ(run_init(grid, small_config(-30.0f, -25.0f, 600.0f)).status, 0);
    return std::make_shared<const point_grid>(std::move(grid));
}

}  // namespace

TEST(SharedFrame, TilesInAnyOrderOnSeveralThreadsMatchThePlainLoop)
{
    scoped_work_dir dir;
    const std::shared_ptr<const point_grid> grid = shared_grid();
    std::vector<beamform_workspace> workspaces;
    std::vector<frame_volume> volumes;
    for (int i = 0; i < 2; ++i) {
        workspaces.emplace_back(grid);
        volumes.emplace_back(grid);
    }
    const int tiles = workspaces[0].tile_count();
    ASSERT_EQ(tiles, 4 * 2);
    auto echo = make_tables();
    echo->fill_random(5);
    const int c = ray_index(9, 7, grid->x_steps);  // a ray of the last, partial tiles
    for (int k = 0; k < 32; ++k) echo->set(k, grid->delays(c)[70 * 32 + k], 0.9f);
    auto noise = make_tables();
    noise->fill_random(6);
    // Frame 1 has too few samples for the far points.
    const int n_samples[2] = {1898, 700};
    const grid_test::frame_tables* tables[2] = {echo.get(), noise.get()};

    workspaces[0].begin_frame(echo->sqrt_tab, echo->abs_tab, echo->sq_tab, n_samples[0], volumes[0]);
    workspaces[1].begin_frame(noise->sqrt_tab, noise->abs_tab, noise->sq_tab, n_samples[1], volumes[1]);
    // Three threads take the two frames' tiles, last first, the frames interleaved.
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&] {
            for (int i = next++; i < 2 * tiles; i = next++)
                workspaces[i % 2].beamform_tiles(tiles - 1 - i / 2, tiles - i / 2);
        });
    for (std::thread& t : threads) t.join();

    for (int f = 0; f < 2; ++f) {
        int y_limit = -7;
        const float result = workspaces[f].end_frame(y_limit);
        const beamformed expected = reference_dmas_cf(volumes[f], *tables[f], n_samples[f]);
        expect_bit_exact(collect_results(volumes[f], result, y_limit), expected);
    }
    EXPECT_EQ(volumes[0].max_x, 9);
    EXPECT_EQ(volumes[0].max_z, 7);
    EXPECT_EQ(volumes[0].max_y, 70);
    int y_limit = 0;
    workspaces[1].end_frame(y_limit);
    EXPECT_LT(y_limit, 150);
}

// Workers each with a workspace and volumes of one shared grid, imaging
// frames at once, give the volumes that one workspace gives imaging them one
// after the other: nothing of one worker's frame reaches another's.
TEST(SharedFrame, WorkspacesSharingOneGridGiveTheVolumesOfOneWorkspace)
{
    scoped_work_dir dir;
    const std::shared_ptr<const point_grid> grid = shared_grid();
    constexpr int frames = 4;
    std::vector<std::unique_ptr<grid_test::frame_tables>> tables;
    const int n_samples[frames] = {1898, 700, 2048, 1200};
    for (int f = 0; f < frames; ++f) {
        tables.push_back(make_tables());
        tables.back()->fill_random(unsigned(20 + f));
    }

    // One workspace, one volume, frame after frame.
    beamform_workspace alone(grid);
    frame_volume alone_volume(grid);
    std::vector<beamformed> expected;
    for (int f = 0; f < frames; ++f) {
        int y_limit = 0;
        const float result = alone.dmas_cf_env(tables[f]->sqrt_tab, tables[f]->abs_tab, tables[f]->sq_tab,
                                               n_samples[f], alone_volume, y_limit);
        expected.push_back(collect_results(alone_volume, result, y_limit));
    }

    // A worker per frame, all at once, over the same grid.
    std::vector<beamform_workspace> workspaces;
    std::vector<frame_volume> volumes;
    for (int f = 0; f < frames; ++f) {
        workspaces.emplace_back(grid);
        volumes.emplace_back(grid);
    }
    std::vector<float> results(frames);
    std::vector<int> y_limits(frames);
    std::vector<std::thread> threads;
    for (int f = 0; f < frames; ++f)
        threads.emplace_back([&, f] {
            results[f] = workspaces[f].dmas_cf_env(tables[f]->sqrt_tab, tables[f]->abs_tab, tables[f]->sq_tab,
                                                   n_samples[f], volumes[f], y_limits[f]);
        });
    for (std::thread& t : threads) t.join();
    for (int f = 0; f < frames; ++f) {
        SCOPED_TRACE(f);
        expect_bit_exact(collect_results(volumes[f], results[f], y_limits[f]), expected[f]);
        EXPECT_EQ(&volumes[f].grid(), grid.get());
    }
    EXPECT_LT(y_limits[1], grid->y_steps);  // frame 1's samples run out: its volume still has the grid's depth
    EXPECT_EQ(volumes[1].y_steps, grid->y_steps);
}
