// Composing the 3D scenes of one frame on the default 53 x 53 x 150 grid:
// the array-frame scene (draw_all without its event loop) and the grid-index
// scene, for an example frame of two hands and for a noisy frame. Needs a
// display: run it under xvfb-run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <opencv2/viz.hpp>

#include "array_simulation.h"
#include "signal/data_processing.h"
#include "preview/display_probe.h"
#include "grid/geometry.h"
#include "grid/grid_config.h"
#include "export/leap_frame_data.h"
#include "grid/beamform_workspace.h"
#include "grid/frame_volume.h"
#include "grid/point_grid.h"
#include "scene/scene.h"
#include "scene/scene_geometry.h"
#include "scene/voxel_pass.h"

namespace {

struct frame_scene_data {
    mic_array mics;
    speaker_array speakers;
    std::unique_ptr<frame_volume> volume;
    leap_frame_data hands;
    float norm_max = 250.0f;
    int voxels = 0;
};

// Simulates, conditions and beamforms one frame; noise_rms per PDM sample.
std::unique_ptr<frame_scene_data> beamformed_frame(double noise_rms)
{
    auto d = std::make_unique<frame_scene_data>();
    gridConfig config;
    config.fromFile(BENCH_SOURCE_DIR "/config/grid_default.txt");
    auto grid = std::make_shared<point_grid>();
    grid->init(d->mics, d->speakers, config);
    d->volume = std::make_unique<frame_volume>(grid);
    beamform_workspace workspace(grid);

    simulation_settings settings;
    settings.noise_rms = noise_rms;
    array_synthesizer synth(settings, d->mics, d->speakers);
    std::vector<reflector> scene;
    hand_scene_frame(11, 3, scene, d->hands);  // both hands
    std::vector<uint32_t> words(settings.frame_words);
    synth.synthesize(scene, words.data());

    auto conditioner = std::make_unique<data_processing>(false);
    conditioner->pdm_input(words.data(), settings.frame_words, settings.start_offset);
    int y_limit = 0;
    workspace.dmas_cf_env(conditioner->sqrt_tab, conditioner->abs_tab, conditioner->sq_tab, conditioner->n_samples,
                          *d->volume, y_limit);
    d->volume->y_steps = std::min(d->volume->y_steps, y_limit);  // the run's depth cut
    d->norm_max = std::max(d->norm_max, d->volume->max_value);

    const std::vector<const float*> planes = log_compressed_rays(*d->volume);
    voxel_pass({d->volume->x_steps, d->volume->z_steps, d->volume->y_steps, planes.data()},
               20.0f * std::log(d->norm_max + 1.0f), 20, [&](int iy) { return voxel_plane_of(*d->volume, iy); },
               [&](const voxel&) { ++d->voxels; });
    return d;
}

// Besides the voxels: axes and markers, outline and two hands in both
// frames; the head (32 tiles, 32 labels, speaker body and ring) in the array frame.
constexpr int frame_widgets = 4 + 12 + 14;
constexpr int head_widgets = 64 + 2;

void BM_compose_scene(benchmark::State& state, bool by_index, double noise_rms)
{
    const std::string problem = display_problem(display_need::x11);
    if (!problem.empty()) {
        state.SkipWithError(("needs a display (xvfb-run), but " + problem).c_str());
        return;
    }
    static std::unique_ptr<frame_scene_data> frames[2];
    auto& d = frames[noise_rms > 0.05 ? 1 : 0];
    if (!d) d = beamformed_frame(noise_rms);
    cv::viz::Viz3d window(by_index ? "Array by index" : "Array");
    for (auto _ : state) {
        if (by_index)
            compose_all_cubic(window, d->mics, d->speakers, *d->volume, d->hands, d->norm_max);
        else
            compose_all(window, d->mics, d->speakers, *d->volume, d->hands, d->norm_max);
    }
    state.counters["voxels"] = d->voxels;
    state.counters["widgets"] = d->voxels + frame_widgets + (by_index ? 0 : head_widgets);
}

}  // namespace

BENCHMARK_CAPTURE(BM_compose_scene, array_frame_example, false, 0.02)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_compose_scene, grid_index_example, true, 0.02)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_compose_scene, array_frame_noisy, false, 0.4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_compose_scene, grid_index_noisy, true, 0.4)->Unit(benchmark::kMillisecond);
