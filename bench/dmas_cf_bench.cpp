// One frame of the DMAS-CF beamformer on the default 53 x 53 x 150 grid
// (built-in geometry, point-to-point delays), on one core: dmas_cf_env on
// every instruction-set path this processor has, and the literal point-by-point
// loop of the tests as the baseline, in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "signal/channel_tables.h"
#include "grid/geometry.h"
#include "grid/grid_config.h"
#include "literal_dmas_cf.h"
#include "grid/beamform_workspace.h"
#include "grid/frame_volume.h"
#include "grid/point_grid.h"

namespace {

struct frame_tables {
    float_table sqrt_tab;
    float_table abs_tab;
    float_table sq_tab;
};

// Samples as the conditioning leaves them: a 40 kHz echo of varying strength
// plus noise, peak-normalised to |s| <= 1.
std::unique_ptr<frame_tables> conditioned_frame()
{
    auto t = std::make_unique<frame_tables>();
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::uniform_real_distribution<float> phase(0.0f, 6.2831853f);
    for (int k = 0; k < mic_count; ++k) {
        const float p = phase(rng);
        for (int n = 0; n < channel_samples; ++n) {
            const float echo = 0.8f * std::exp(-std::fabs(float(n) - 700.0f) / 300.0f);
            float s = echo * std::sin(6.2831853f * 40000.0f / 192000.0f * float(n) + p) + noise(rng);
            s = std::fmax(-1.0f, std::fmin(1.0f, s));
            t->sqrt_tab[k][n] = std::copysign(std::sqrt(std::fabs(s)), s);
            t->abs_tab[k][n] = std::fabs(s);
            t->sq_tab[k][n] = s * s;
        }
    }
    return t;
}

// The shipped default grid, 53 x 53 x 150.
std::shared_ptr<const point_grid> built_default_grid()
{
    gridConfig config;
    config.fromFile(BENCH_SOURCE_DIR "/config/grid_default.txt");
    mic_array mics;
    speaker_array speakers;
    auto grid = std::make_shared<point_grid>();
    grid->init(mics, speakers, config);
    return grid;
}

// One worker's beamformer and volume over it.
struct default_grid {
    std::shared_ptr<const point_grid> grid = built_default_grid();
    beamform_workspace workspace{grid};
    frame_volume volume{grid};
};

constexpr int n_samples = 1898;

void report(benchmark::State& state, const default_grid& g)
{
    const double points = double(g.grid->ray_count()) * g.grid->y_steps;
    state.SetItemsProcessed(state.iterations());  // items: frames
    state.counters["points"] = points;
    // A worker's own: its workspace and volume; shared by all workers: the grid.
    state.counters["own_MiB"] = double(g.workspace.table_bytes() + g.volume.table_bytes()) / (1024.0 * 1024.0);
    state.counters["shared_MiB"] = double(g.grid->table_bytes()) / (1024.0 * 1024.0);
    state.counters["points_per_s"] = benchmark::Counter(points, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_dmas_cf_env(benchmark::State& state)
{
    const auto path = beamform_path(state.range(0));
    if (!beamform_path_available(path)) {
        state.SkipWithError((std::string("no ") + beamform_path_name(path) + " on this processor").c_str());
        return;
    }
    default_grid g;
    g.workspace.path = path;
    const auto t = conditioned_frame();
    int y_limit = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            g.workspace.dmas_cf_env(t->sqrt_tab, t->abs_tab, t->sq_tab, n_samples, g.volume, y_limit));
        benchmark::ClobberMemory();
    }
    if (y_limit != g.grid->y_steps) state.SkipWithError("samples ran out: the frame is not representative");
    state.SetLabel(beamform_path_name(path));
    report(state, g);
}

void BM_dmas_cf_literal(benchmark::State& state)
{
    default_grid g;
    const auto t = conditioned_frame();
    for (auto _ : state) {
        auto result = grid_test::literal_dmas_cf(g.volume, t->sqrt_tab, t->abs_tab, t->sq_tab, n_samples);
        benchmark::DoNotOptimize(result.max_value);
    }
    report(state, g);
}

}  // namespace

BENCHMARK(BM_dmas_cf_env)
    ->ArgName("path")
    ->Arg(int(beamform_path::portable))
    ->Arg(int(beamform_path::avx2))
    ->Arg(int(beamform_path::avx512))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_dmas_cf_literal)->Unit(benchmark::kMillisecond)->UseRealTime();
