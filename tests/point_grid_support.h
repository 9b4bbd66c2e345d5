// Helpers for the tests of the beamforming grid: a private working directory
// (init reads overlay_calibration.yaml from the working directory), grid
// configurations, and one frame's three conditioned tables.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "signal/channel_tables.h"
#include "base/fatal_exit.h"
#include "grid/geometry.h"
#include "grid/grid_config.h"
#include "grid/beamform_workspace.h"
#include "grid/frame_volume.h"
#include "grid/point_grid.h"
#include "test_support.h"

namespace grid_test {

// Makes a fresh directory the working directory for its lifetime, then
// returns to the previous one and removes the directory.
class scoped_work_dir {
public:
    scoped_work_dir() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
    ~scoped_work_dir()
    {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    scoped_work_dir(const scoped_work_dir&) = delete;
    scoped_work_dir& operator=(const scoped_work_dir&) = delete;
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    test_support::temp_dir dir_;  // removed after the destructor has left it
    std::filesystem::path previous_;
};

// The 53 x 53 x 150 grid: rays from -130 to 130 mm on the plane y = -100 mm,
// 4 mm depth steps over 600 mm.
inline gridConfig default_config()
{
    gridConfig config;
    config.distance_type = 0;
    config.use_log = true;
    config.x_min = -130.0f;
    config.z_min = -130.0f;
    config.xz_step = 5.0f;
    config.y_start = -100.0f;
    config.y_range = 600.0f;
    config.y_step = 4.0f;
    return config;
}

// A grid of x_steps x z_steps rays of y_range / 4 points with the default near plane.
inline gridConfig small_config(float x_min, float z_min, float y_range)
{
    gridConfig config = default_config();
    config.x_min = x_min;
    config.z_min = z_min;
    config.y_range = y_range;
    return config;
}

struct init_outcome {
    int status = 0;  // 0: init returned; else the fatal_exit status
    std::string out;
    std::string err;
};

// Runs init with the built-in geometry (or the given one) in the current
// working directory, capturing what it prints.
inline init_outcome run_init(point_grid& grid, gridConfig config, mic_array mics = {},
                             speaker_array speakers = {})
{
    init_outcome outcome;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        grid.init(mics, speakers, config);
    } catch (const fatal_exit& e) {
        outcome.status = e.status;
    }
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

// A volume of the grid init builds from `config` in the working directory.
inline frame_volume built_volume(gridConfig config)
{
    point_grid grid;
    EXPECT_EQ(run_init(grid, config).status, 0);
    return frame_volume(std::make_shared<const point_grid>(std::move(grid)));
}

// One frame's conditioned tables, 32 x 2048 each.
struct frame_tables {
    float_table sqrt_tab;
    float_table abs_tab;
    float_table sq_tab;

    void set(int k, int n, float s)
    {
        sqrt_tab[k][n] = std::copysign(std::sqrt(std::fabs(s)), s);
        abs_tab[k][n] = std::fabs(s);
        sq_tab[k][n] = s * s;
    }
    void fill(float s)
    {
        for (int k = 0; k < mic_count; ++k)
            for (int n = 0; n < channel_samples; ++n) set(k, n, s);
    }
    // Samples uniform in [-scale, scale]; scale 1 as after peak normalisation.
    void fill_random(unsigned seed, float scale = 1.0f)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> sample(-scale, scale);
        for (int k = 0; k < mic_count; ++k)
            for (int n = 0; n < channel_samples; ++n) set(k, n, sample(rng));
    }
};

// A built grid with one worker's workspace and one volume over it, as a run
// of one worker has them.
struct imaging {
    std::shared_ptr<point_grid> grid;  // a test may change its delays between frames
    beamform_workspace workspace;
    frame_volume volume;

    explicit imaging(point_grid&& built)
        : grid(std::make_shared<point_grid>(std::move(built))), workspace(grid), volume(grid)
    {
    }
    float dmas_cf_env(const frame_tables& t, int n_samples, int& y_limit)
    {
        return workspace.dmas_cf_env(t.sqrt_tab, t.abs_tab, t.sq_tab, n_samples, volume, y_limit);
    }
};

inline std::unique_ptr<frame_tables> make_tables() { return std::make_unique<frame_tables>(); }

}  // namespace grid_test
