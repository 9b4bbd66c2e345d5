// Every instruction-set path of the beamformer against the plain reference,
// bit for bit, and the cube without powf against powf over all floats.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "array_simulation.h"
#include "beamform/beamform_kernels.h"
#include "signal/data_processing.h"
#include "dmas_cf_reference.h"
#include "beamform/exact_cube.h"
#include "instruction_set_paths.h"
#include "point_grid_support.h"

using grid_test::beamformed;
using grid_test::bits;
using grid_test::expect_bit_exact;
using grid_test::frame_tables;
using grid_test::make_tables;
using grid_test::reference_dmas_cf;
using grid_test::run_dmas_cf;
using grid_test::run_init;
using grid_test::scoped_work_dir;
using grid_test::small_config;

using path_test::all_paths;
using path_test::path_name;
using path_test::sanitized;

namespace {

class BeamformPath : public path_test::path_fixture {};

// Conditioned tables of a simulated frame: reflectors in front of the array,
// the direct path, noise, through the imager's own conditioning.
std::unique_ptr<data_processing> example_frame(const std::vector<reflector>& scene, unsigned seed)
{
    simulation_settings settings;
    settings.seed = seed;
    array_synthesizer synth(settings, mic_array{}, speaker_array{});
    std::vector<uint32_t> words(settings.frame_words);
    synth.synthesize(scene, words.data());
    auto dp = std::make_unique<data_processing>(false);
    dp->pdm_input(words.data(), settings.frame_words, settings.start_offset);
    return dp;
}

void copy_tables(const data_processing& dp, frame_tables& t)
{
    std::copy(&dp.sqrt_tab[0][0], &dp.sqrt_tab[0][0] + 32 * 2048, &t.sqrt_tab[0][0]);
    std::copy(&dp.abs_tab[0][0], &dp.abs_tab[0][0] + 32 * 2048, &t.abs_tab[0][0]);
    std::copy(&dp.sq_tab[0][0], &dp.sq_tab[0][0] + 32 * 2048, &t.sq_tab[0][0]);
}

// A simulated frame of two reflectors on the default grid and the reference's
// results for it, in full and with its samples cut short; computed once for
// all paths.
struct example_case {
    std::unique_ptr<frame_tables> tables = make_tables();
    int n_samples = 0;
    beamformed full;
    beamformed cut;  // 1200 samples: the far points read past the end
};
constexpr int cut_samples = 1200;

const example_case& example()
{
    static const std::unique_ptr<example_case> cached = [] {
        auto e = std::make_unique<example_case>();
        scoped_work_dir dir;
        point_grid grid;
        EXPECT_EQ(run_init(grid, grid_test::default_config()).status, 0);
        const std::vector<reflector> scene = {{{-60.0f, -200.0f, 50.0f}, 0.5f}, {{10.0f, -420.0f, -20.0f}, 2.0f}};
        auto dp = example_frame(scene, 3);
        copy_tables(*dp, *e->tables);
        e->n_samples = dp->n_samples;
        const grid_test::imaging run(std::move(grid));
        e->full = reference_dmas_cf(run.volume, *e->tables, e->n_samples);
        e->cut = reference_dmas_cf(run.volume, *e->tables, cut_samples);
        return e;
    }();
    return *cached;
}

}  // namespace

// The default 53 x 53 x 150 grid on a simulated frame: every plane, the
// maximum and y_limit; then the same frame too short for the far points.
TEST_P(BeamformPath, MatchesThePlainLoopOnAnExampleFrame)
{
    const example_case& e = example();
    ASSERT_GT(e.n_samples, 1500);
    ASSERT_GT(e.full.max_value, 0.0f);
    scoped_work_dir dir;
    point_grid grid;
    ASSERT_EQ(run_init(grid, grid_test::default_config()).status, 0);
    grid_test::imaging run(std::move(grid));
    run.workspace.path = GetParam();
    expect_bit_exact(run_dmas_cf(run, *e.tables, e.n_samples), e.full);
    EXPECT_EQ(e.full.y_limit, 150);
    expect_bit_exact(run_dmas_cf(run, *e.tables, cut_samples), e.cut);
    EXPECT_LT(e.cut.y_limit, 150);
}

// Random tables on a grid of 13 x 9 rays of 37 depths (not a multiple of the
// 8-depth blocks): zeros, identical channels (B B - C = 0: infinite and not a
// number), a wide dynamic range, and delays that read out of range at both ends.
TEST_P(BeamformPath, MatchesThePlainLoopOnRandomTables)
{
    struct table_case {
        const char* what;
        int n_samples;
        float scale;
        bool identical_channels;
        int zero_every;  // every n-th sample zero; 0 none
        bool out_of_range;
    };
    const table_case cases[] = {
        {"normalised", 2048, 1.0f, false, 0, false},
        {"zeros", 1898, 1.0f, false, 3, false},
        {"identical channels", 2048, 1.0f, true, 0, false},
        {"identical channels with zeros", 2048, 0.5f, true, 2, false},
        {"tiny", 2048, 1e-9f, false, 0, false},
        {"huge", 2048, 1e12f, false, 0, false},
        {"out of range", 1000, 1.0f, false, 0, true},
        {"few samples", 40, 1.0f, false, 0, true},
    };
    scoped_work_dir dir;
    point_grid grid;
    ASSERT_EQ(run_init(grid, small_config(-30.0f, -20.0f, 148.0f)).status, 0);
    ASSERT_EQ(grid.y_steps, 37);
    grid_test::imaging run(std::move(grid));
    run.workspace.path = GetParam();
    auto t = make_tables();
    std::mt19937 rng(17);
    for (const auto& r : cases) {
        SCOPED_TRACE(r.what);
        std::uniform_real_distribution<float> sample(-r.scale, r.scale);
        std::uniform_real_distribution<float> decade(-30.0f, 30.0f);
        for (int n = 0; n < channel_samples; ++n) {
            const float common = sample(rng);
            for (int k = 0; k < mic_count; ++k) {
                float s = r.identical_channels ? common : sample(rng);
                if (r.scale == 1.0f && !r.identical_channels && n % 7 == 0) s *= std::pow(10.0f, decade(rng));
                if (r.zero_every && n % r.zero_every == 0) s = 0.0f;
                t->set(k, n, s);
            }
        }
        std::uniform_int_distribution<int> near(100, 900), anywhere(-5, 2060);
        for (int c = 0; c < run.grid->ray_count(); ++c)
            for (int iy = 0; iy < run.grid->y_steps; ++iy) {
                int d[32];
                for (int& v : d) v = r.out_of_range && rng() % 8 == 0 ? anywhere(rng) : near(rng);
                run.grid->set_point_delays(c, iy, d);
            }
        run.volume.max_x = 2;
        run.volume.max_y = 3;
        run.volume.max_z = 1;
        const beamformed expected = reference_dmas_cf(run.volume, *t, r.n_samples);
        expect_bit_exact(run_dmas_cf(run, *t, r.n_samples), expected);
    }
}

// The vector cube against powf on whole binades (the fast range's edges, the
// normalised samples' range) and on the values that are never computed
// without powf.
TEST_P(BeamformPath, VectorCubeEqualsPowf)
{
    std::vector<float> x;
    for (float low : {0x1p-44f, 0x1p-43f, 0x1p-42f, 0x1p-1f, 1.0f, 0x1p9f, 0x1p41f, 0x1p42f, 0x1p43f})
        for (std::uint32_t m = 0; m < (1u << 23); m += sanitized ? 101 : 5) {
            const float v = std::bit_cast<float>(std::bit_cast<std::uint32_t>(low) + m);
            x.push_back(v);
            x.push_back(-v);
        }
    for (float v : {0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                    std::numeric_limits<float>::max(), std::numeric_limits<float>::min(), -1.0f, 3.0f})
        x.push_back(v);
    while (x.size() % 8) x.push_back(1.0f);
    std::vector<float> out(x.size());
    exact_cubes(GetParam(), x.data(), out.data(), x.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < x.size() && mismatches < 5; ++i)
        if (bits(out[i]) != bits(powf(x[i], 3.0f))) {
            ADD_FAILURE() << "x = " << x[i] << " (0x" << std::hex << bits(x[i]) << std::dec << "): " << out[i]
                          << ", powf gives " << powf(x[i], 3.0f);
            ++mismatches;
        }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, BeamformPath, testing::ValuesIn(all_paths), path_name);

// The proof behind exact_cube: wherever it does without powf, it returns
// powf's float, for every one of the 2^32 floats. Trips when the C library's
// powf changes beyond the margin.
TEST(ExactCube, EqualsPowfForEveryFloat)
{
    if (sanitized) GTEST_SKIP() << "the exhaustive check of 2^32 floats runs in the normal build (too slow here)";
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<std::uint64_t> mismatches{0};
    std::atomic<std::uint32_t> first_bad{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w)
        workers.emplace_back([&, w] {
            const std::uint64_t begin = (std::uint64_t(1) << 32) * w / threads;
            const std::uint64_t end = (std::uint64_t(1) << 32) * (w + 1) / threads;
            std::uint64_t bad = 0;
            for (std::uint64_t u = begin; u < end; ++u) {
                const float x = std::bit_cast<float>(std::uint32_t(u));
                float cube;
                if (cube_by_product(x, cube) && std::bit_cast<std::uint32_t>(cube) != std::bit_cast<std::uint32_t>(powf(x, 3.0f))) {
                    if (bad++ == 0) first_bad = std::uint32_t(u);
                }
            }
            mismatches += bad;
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(mismatches.load(), 0u) << "e.g. x = 0x" << std::hex << first_bad.load();
}
