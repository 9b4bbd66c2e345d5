// The DMAS-CF envelope beamformer against worked values and against a plain
// point-by-point version of the same rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dmas_cf_reference.h"
#include "point_grid_support.h"

using grid_test::default_config;
using grid_test::frame_tables;
using grid_test::make_tables;
using grid_test::run_init;
using grid_test::scoped_work_dir;
using grid_test::small_config;
using grid_test::beamformed;
using grid_test::bits;
using grid_test::expect_bit_exact;
using grid_test::reference_dmas_cf;
using grid_test::run_dmas_cf;

namespace {

// A 5 x 3 grid of 10 points per ray (x_min -10, z_min -5); its own delays
// lie between about 110 and 150 samples.
grid_test::imaging init_small()
{
    point_grid grid;
    EXPECT_EQ(run_init(grid, small_config(-10.0f, -5.0f, 40.0f)).status, 0);
    EXPECT_EQ(grid.x_steps, 5);
    EXPECT_EQ(grid.z_steps, 3);
    EXPECT_EQ(grid.y_steps, 10);
    return grid_test::imaging(std::move(grid));
}

void set_point_delays(point_grid& grid, int ix, int iz, int iy, int delay)
{
    int d[32];
    std::fill(d, d + 32, delay);
    grid.set_point_delays(ray_index(ix, iz, grid.x_steps), iy, d);
}

void set_all_delays(point_grid& grid, int delay)
{
    int d[32];
    std::fill(d, d + 32, delay);
    for (int c = 0; c < grid.ray_count(); ++c)
        for (int iy = 0; iy < grid.y_steps; ++iy) grid.set_point_delays(c, iy, d);
}

// All delays of the grid, point by point.
std::vector<int> all_delays(const point_grid& grid)
{
    std::vector<int> d;
    for (int c = 0; c < grid.ray_count(); ++c)
        for (int iy = 0; iy < grid.y_steps; ++iy)
            for (int k = 0; k < 32; ++k) d.push_back(grid.delay(c, iy, k));
    return d;
}

void restore_delays(point_grid& grid, const std::vector<int>& d)
{
    for (int c = 0; c < grid.ray_count(); ++c)
        for (int iy = 0; iy < grid.y_steps; ++iy)
            grid.set_point_delays(c, iy, d.data() + (std::size_t(c) * grid.y_steps + iy) * 32);
}

float env_at(const frame_volume& volume, int ix, int iz, int iy)
{
    return volume.env_lin(ray_index(ix, iz, volume.x_steps))[iy];
}

}  // namespace

TEST(DmasCf, IdenticalChannelsGive496TimesTheSample)
{
    scoped_work_dir dir;
    grid_test::imaging run = init_small();
    auto t = make_tables();
    for (float s : {0.25f, -0.25f}) {
        SCOPED_TRACE(s);
        t->fill(s);
        int y_limit = -7;
        // A = 16, B = 8, C = 2: E = 248^3 / 62 / 1984 = 124 = 496 * 0.25, all exact.
        const float result = run.dmas_cf_env(*t, 2048, y_limit);
        EXPECT_EQ(y_limit, 10);
        for (int c = 0; c < run.grid->ray_count(); ++c)
            for (int iy = 0; iy < run.volume.y_steps; ++iy) {
                ASSERT_EQ(run.volume.env_lin(c)[iy], 124.0f);
                ASSERT_EQ(run.volume.env_logc(c)[iy], 20.0f * std::log(125.0f));
            }
        EXPECT_EQ(run.volume.max_value, 124.0f);
        EXPECT_EQ(result, 20.0f * std::log(125.0f));
        EXPECT_EQ(run.volume.max_log, result);
        // All points tie: the first visited wins.
        EXPECT_EQ(run.volume.max_x, 0);
        EXPECT_EQ(run.volume.max_y, 0);
        EXPECT_EQ(run.volume.max_z, 0);
    }
}

TEST(DmasCf, TwoOppositeChannelsGiveMinus4SOver1984)
{
    scoped_work_dir dir;
    grid_test::imaging run = init_small();
    auto t = make_tables();
    t->fill(0.0f);
    for (int n = 0; n < channel_samples; ++n) {
        t->set(3, n, 0.25f);
        t->set(20, n, -0.25f);
    }
    int y_limit = 0;
    run.dmas_cf_env(*t, 2048, y_limit);
    // A = 0, B = 0.5, C = 0.125: E = -0.125 / 0.125 / 1984, shown by its magnitude.
    for (int c = 0; c < run.grid->ray_count(); ++c)
        for (int iy = 0; iy < run.volume.y_steps; ++iy) ASSERT_EQ(run.volume.env_lin(c)[iy], 4.0f * 0.25f / 1984.0f);
    EXPECT_EQ(run.volume.max_value, 1.0f / 1984.0f);
}

TEST(DmasCf, FramesWithoutSignalKeepThePreviousStrongestPoint)
{
    scoped_work_dir dir;
    grid_test::imaging run = init_small();
    auto t = make_tables();
    t->fill(0.25f);
    set_point_delays(*run.grid, 3, 2, 7, 1000);
    for (int n = 998; n <= 1002; ++n)
        for (int k = 0; k < mic_count; ++k) t->set(k, n, 1.0f);
    int y_limit = 0;
    run.dmas_cf_env(*t, 2048, y_limit);
    ASSERT_EQ(run.volume.max_value, 496.0f);
    ASSERT_EQ(run.volume.max_x, 3);
    ASSERT_EQ(run.volume.max_y, 7);
    ASSERT_EQ(run.volume.max_z, 2);

    // All samples zero: 0 / 0 at every point, never a maximum.
    t->fill(0.0f);
    EXPECT_EQ(run.dmas_cf_env(*t, 2048, y_limit), 0.0f);
    for (int c = 0; c < run.grid->ray_count(); ++c)
        for (int iy = 0; iy < run.volume.y_steps; ++iy) {
            ASSERT_TRUE(std::isnan(run.volume.env_lin(c)[iy]));
            ASSERT_TRUE(std::isnan(run.volume.env_logc(c)[iy]));
        }
    EXPECT_EQ(run.volume.max_value, 0.0f);
    EXPECT_EQ(run.volume.max_log, 0.0f);
    EXPECT_EQ(y_limit, 10);

    // No valid sample at all: every envelope 0, the depth limit 0.
    t->fill(0.25f);
    EXPECT_EQ(run.dmas_cf_env(*t, 0, y_limit), 0.0f);
    for (int c = 0; c < run.grid->ray_count(); ++c)
        for (int iy = 0; iy < run.volume.y_steps; ++iy) ASSERT_EQ(run.volume.env_lin(c)[iy], 0.0f);
    EXPECT_EQ(run.volume.max_value, 0.0f);
    EXPECT_EQ(y_limit, 0);

    EXPECT_EQ(run.volume.max_x, 3);
    EXPECT_EQ(run.volume.max_y, 7);
    EXPECT_EQ(run.volume.max_z, 2);
}

TEST(DmasCf, TiesGoToTheFirstPointInVisitingOrder)
{
    struct tie_case {
        int a[3];  // ix, iz, iy
        int b[3];
        int winner[3];
    };
    const tie_case cases[] = {
        {{1, 0, 5}, {0, 1, 7}, {0, 1, 7}},  // smaller ix first, although its ray number is larger
        {{4, 0, 2}, {3, 2, 9}, {3, 2, 9}},
        {{2, 2, 3}, {2, 1, 9}, {2, 1, 9}},  // same ix: smaller iz
        {{2, 2, 8}, {2, 2, 4}, {2, 2, 4}},  // same ray: smaller iy
    };
    scoped_work_dir dir;
    grid_test::imaging run = init_small();
    auto t = make_tables();
    t->fill(0.25f);
    for (int n = 998; n <= 1002; ++n)
        for (int k = 0; k < mic_count; ++k) t->set(k, n, 1.0f);
    for (const auto& c : cases) {
        set_all_delays(*run.grid, 300);
        set_point_delays(*run.grid, c.a[0], c.a[1], c.a[2], 1000);
        set_point_delays(*run.grid, c.b[0], c.b[1], c.b[2], 1000);
        int y_limit = 0;
        run.dmas_cf_env(*t, 2048, y_limit);
        EXPECT_EQ(run.volume.max_value, 496.0f);
        EXPECT_EQ(run.volume.max_x, c.winner[0]);
        EXPECT_EQ(run.volume.max_z, c.winner[1]);
        EXPECT_EQ(run.volume.max_y, c.winner[2]);
    }
}

// Only the point that reads outside the channel loses windows: from its first
// out-of-range window on, E = 0. A read past the end sets y_limit to one less
// than its depth, never below 0; a read before the start leaves y_limit alone.
TEST(DmasCf, OutOfRangeReadsZeroOnlyTheirOwnWindows)
{
    struct range_case {
        const char* what;
        int iy;
        int low_delay;   // channel 0
        int high_delay;  // channel 31
        int n_samples;
        int windows;  // window positions that stay in range
        int y_limit;
    };
    const range_case cases[] = {
        {"largest delay equal to n_samples", 9, 969, 1000, 1000, 2, 8},
        {"largest delay just inside", 6, 400, 997, 1000, 5, 10},
        {"largest delay one past inside", 6, 400, 998, 1000, 4, 5},
        {"at the near plane", 0, 969, 1000, 1000, 2, 0},
        {"delay 2 reads sample 0", 5, 2, 300, 2048, 5, 10},
        {"delay 1 reads before the channel", 5, 1, 300, 2048, 0, 10},
        {"negative delay", 3, -7, 300, 2048, 0, 10},
        {"lowest int", 3, INT_MIN, 300, 2048, 0, 10},
        {"largest int", 4, 200, INT_MAX, 2048, 0, 3},
        {"before the start and past the end", 7, -1, 2047, 2048, 0, 6},
        {"near-plane delay 0", 0, 0, 300, 2048, 0, 10},
        {"n_samples beyond the table", 4, 200, 2046, 5000, 4, 3},
        {"negative n_samples", 8, 200, 300, -3, 0, 0},
    };
    scoped_work_dir dir;
    grid_test::imaging run = init_small();
    auto t = make_tables();
    t->fill_random(7);
    const int ix = 2, iz = 1;
    const int c = ray_index(ix, iz, run.grid->x_steps);
    const std::vector<int> own = all_delays(*run.grid);
    for (const auto& r : cases) {
        SCOPED_TRACE(r.what);
        restore_delays(*run.grid, own);
        int d[32];
        // Channel 0 has the smallest delay, channel 31 the largest.
        for (int k = 0; k < 32; ++k)
            d[k] = int(r.low_delay + (std::int64_t(r.high_delay) - r.low_delay) * k / 31);
        run.grid->set_point_delays(c, r.iy, d);
        const beamformed actual = run_dmas_cf(run, *t, r.n_samples);
        expect_bit_exact(actual, reference_dmas_cf(run.volume, *t, r.n_samples));
        EXPECT_EQ(actual.y_limit, r.y_limit);

        // The point's envelope from its in-range windows alone.
        float e[5] = {0, 0, 0, 0, 0};
        for (int m = 0; m < r.windows; ++m) {
            float a = 0, b = 0, q = 0;
            for (int k = 0; k < 32; ++k) {
                a += t->sqrt_tab[k][d[k] + m - 2];
                b += t->abs_tab[k][d[k] + m - 2];
                q += t->sq_tab[k][d[k] + m - 2];
            }
            e[m] = std::pow(a * a - b, 3.0f) / (b * b - q) / 1984.0f;
        }
        float env = std::fabs(e[0]);
        for (int m = 1; m < 5; ++m) env = std::fabs(e[m]) > env ? std::fabs(e[m]) : env;
        EXPECT_EQ(env_at(run.volume, ix, iz, r.iy), env);

        // Points visited later, on this ray and on others, keep their envelopes.
        if (r.n_samples >= 1000) {
            EXPECT_GT(env_at(run.volume, ix, iz, r.iy == 9 ? 8 : 9), 0.0f);
            EXPECT_GT(env_at(run.volume, ix, iz + 1, 0), 0.0f);
            EXPECT_GT(env_at(run.volume, ix + 1, 0, 0), 0.0f);
        }
    }
}

TEST(DmasCf, MatchesThePlainVersionBitForBitOnRandomTables)
{
    struct random_case {
        int n_samples;
        float scale;  // sample magnitude
    };
    const random_case cases[] = {
        {2048, 1.0f}, {1898, 1.0f}, {700, 1.0f}, {150, 1.0f}, {4, 1.0f}, {0, 1.0f}, {3000, 1.0f},
        {2048, 1e-9f},  // cubes below the normal floats
        {2048, 1e12f},  // cubes beyond them
    };
    scoped_work_dir dir;
    grid_test::imaging run = init_small();
    std::mt19937 rng(11);
    auto t = make_tables();
    for (const auto& r : cases) {
        SCOPED_TRACE(testing::Message() << r.n_samples << " samples, scale " << r.scale);
        t->fill_random(unsigned(r.n_samples) + 1u, r.scale);
        // A silent stretch: windows of 0 / 0 next to windows with signal.
        for (int k = 0; k < mic_count; ++k)
            for (int n = 125; n < 135; ++n) t->set(k, n, 0.0f);
        // Delays over the whole channel and a little beyond both ends.
        std::uniform_int_distribution<int> near(100, 160), anywhere(-3, 2052);
        for (int c = 0; c < run.grid->ray_count(); ++c)
            for (int iy = 0; iy < run.volume.ray_depth; ++iy) {
                int d[32];
                for (int& v : d) v = rng() % 4 == 0 ? anywhere(rng) : near(rng);
                run.grid->set_point_delays(c, iy, d);
            }
        run.volume.max_x = 1;
        run.volume.max_y = 2;
        run.volume.max_z = 1;
        const beamformed expected = reference_dmas_cf(run.volume, *t, r.n_samples);
        expect_bit_exact(run_dmas_cf(run, *t, r.n_samples), expected);
    }
}

// The envelope starts from |E[0]| and takes a later window only when it is
// strictly larger, so a first window of 0 / 0 makes the whole point not a
// number, while a later one is passed over.
TEST(DmasCf, OnlyTheFirstWindowCanMakeThePointNotANumber)
{
    struct window_case {
        const char* what;
        int signal_at[2];  // sample indices holding signal; -1 none
        float value[2];
        bool nan;
        float env;
    };
    const window_case cases[] = {
        {"signal only under window 2", {500, -1}, {0.25f, 0.0f}, true, 0.0f},
        {"signal under windows 0 and 2", {498, 500}, {0.25f, 1.0f}, false, 496.0f},
        {"signal only under window 0", {498, -1}, {0.25f, 0.0f}, false, 124.0f},
    };
    scoped_work_dir dir;
    grid_test::imaging run = init_small();
    set_all_delays(*run.grid, 500);
    auto t = make_tables();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        t->fill(0.0f);
        for (int i = 0; i < 2; ++i)
            if (c.signal_at[i] >= 0)
                for (int k = 0; k < mic_count; ++k) t->set(k, c.signal_at[i], c.value[i]);
        int y_limit = 0;
        const float result = run.dmas_cf_env(*t, 2048, y_limit);
        const float env = env_at(run.volume, 1, 1, 3);
        if (c.nan) {
            EXPECT_TRUE(std::isnan(env)) << env;
            EXPECT_EQ(result, 0.0f);
        } else {
            EXPECT_EQ(env, c.env);
            EXPECT_EQ(run.volume.max_value, c.env);
        }
    }
}

TEST(DmasCf, MatchesThePlainVersionBitForBitOnARealGrid)
{
    scoped_work_dir dir;
    point_grid grid;
    ASSERT_EQ(run_init(grid, small_config(-30.0f, -20.0f, 600.0f)).status, 0);
    grid_test::imaging run(std::move(grid));
    ASSERT_EQ(run.grid->ray_count(), 13 * 9);
    auto t = make_tables();
    t->fill_random(3);
    // Put an echo into every channel at one grid point's delays.
    const int c = ray_index(4, 6, run.grid->x_steps);
    for (int k = 0; k < 32; ++k) t->set(k, run.grid->delays(c)[90 * 32 + k], 0.9f);

    const beamformed expected = reference_dmas_cf(run.volume, *t, 1898);
    const beamformed actual = run_dmas_cf(run, *t, 1898);
    expect_bit_exact(actual, expected);
    EXPECT_EQ(actual.y_limit, 150);
    EXPECT_EQ(actual.max_x, 4);
    EXPECT_EQ(actual.max_z, 6);
    EXPECT_EQ(actual.max_y, 90);

    // Too few samples for the far points: the frame loop then lowers the
    // volume's depth, and the shortened volume stays in range.
    const beamformed short_expected = reference_dmas_cf(run.volume, *t, 600);
    const beamformed short_actual = run_dmas_cf(run, *t, 600);
    expect_bit_exact(short_actual, short_expected);
    ASSERT_LT(short_actual.y_limit, 150);
    ASSERT_GT(short_actual.y_limit, 50);
    run.volume.y_steps = short_actual.y_limit;
    const beamformed lowered_expected = reference_dmas_cf(run.volume, *t, 600);
    const beamformed lowered = run_dmas_cf(run, *t, 600);
    for (std::size_t i = 0; i < lowered.lin.size(); ++i)
        if (int(i % 150) < run.volume.y_steps) {
            ASSERT_EQ(bits(lowered.lin[i]), bits(lowered_expected.lin[i])) << i;
            ASSERT_EQ(bits(lowered.logc[i]), bits(lowered_expected.logc[i])) << i;
        }
    EXPECT_EQ(bits(lowered.max_value), bits(lowered_expected.max_value));
    EXPECT_EQ(lowered.y_limit, run.volume.y_steps);
}

TEST(DmasCf, ShortenedAndEmptyGridsTouchOnlyTheirDepths)
{
    scoped_work_dir dir;
    auto t = make_tables();
    t->fill(0.25f);

    grid_test::imaging run = init_small();
    for (int c = 0; c < run.grid->ray_count(); ++c)
        std::fill(run.volume.env_lin(c), run.volume.env_lin(c) + run.volume.ray_depth, -1.0f);
    run.volume.y_steps = 4;
    int y_limit = 0;
    run.dmas_cf_env(*t, 2048, y_limit);
    EXPECT_EQ(y_limit, 4);
    for (int c = 0; c < run.grid->ray_count(); ++c)
        for (int iy = 0; iy < run.volume.ray_depth; ++iy) ASSERT_EQ(run.volume.env_lin(c)[iy], iy < 4 ? 124.0f : -1.0f);

    // A depth above the tables' is read as the tables' depth.
    run.volume.y_steps = 25;
    run.dmas_cf_env(*t, 2048, y_limit);
    EXPECT_EQ(y_limit, run.volume.ray_depth);

    // Depth 0: empty rays, nothing found.
    point_grid flat_grid;
    ASSERT_EQ(run_init(flat_grid, small_config(-10.0f, -5.0f, 1.0f)).status, 0);
    ASSERT_EQ(flat_grid.y_steps, 0);
    grid_test::imaging flat(std::move(flat_grid));
    y_limit = 5;
    EXPECT_EQ(flat.dmas_cf_env(*t, 2048, y_limit), 0.0f);
    EXPECT_EQ(y_limit, 0);
    EXPECT_EQ(flat.volume.max_value, 0.0f);
}
