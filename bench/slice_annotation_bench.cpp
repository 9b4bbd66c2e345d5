// What the window's additions cost per frame beside the slice itself, on the
// default 53 x 53 x 150 grid with a simulated frame of two hands: the slice
// (get_hcut), its hands, the annotated canvas (colour bar, ticks, labels,
// legend) and the live window's level strip. No display needed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "array_simulation.h"
#include "export/leap_frame_data.h"
#include "grid/geometry.h"
#include "grid/grid_config.h"
#include "grid/beamform_workspace.h"
#include "grid/frame_volume.h"
#include "grid/point_grid.h"
#include "preview/hand_overlay.h"
#include "preview/level_strip.h"
#include "preview/slice_annotations.h"
#include "signal/data_processing.h"

namespace {

// A single simulated frame of two hands that the four benchmarks share, so none of their timings
// includes simulation, conditioning or beamforming. frame() takes the PDM words through the
// conditioner into the volume; slice_of then draws from the volume and norm_max, the overlay adds
// the hands, and the level strip needs only the conditioner's channel peaks, which is why the
// conditioner is kept.
struct shown_frame {
    mic_array mics;
    speaker_array speakers;
    std::unique_ptr<frame_volume> volume;
    leap_frame_data hands;
    std::unique_ptr<data_processing> conditioner = std::make_unique<data_processing>(false);
    // A floor for the scale: frame() raises it when the volume's maximum is larger and never
    // lowers it.
    float norm_max = 250.0f;
};

// Builds the frame on the first call and returns the same object afterwards, so any benchmark can
// run first or alone. Callers fetch it before their timed loop.
shown_frame& frame()
{
    static std::unique_ptr<shown_frame> d;
    if (d) return *d;
    d = std::make_unique<shown_frame>();
    gridConfig config;
    config.fromFile(BENCH_SOURCE_DIR "/config/grid_default.txt");
    auto grid = std::make_shared<point_grid>();
    grid->init(d->mics, d->speakers, config);
    d->volume = std::make_unique<frame_volume>(grid);
    beamform_workspace workspace(grid);
    simulation_settings settings;
    array_synthesizer synth(settings, d->mics, d->speakers);
    std::vector<reflector> scene;
    hand_scene_frame(11, 3, scene, d->hands);  // both hands
    std::vector<uint32_t> words(settings.frame_words);
    synth.synthesize(scene, words.data());
    d->conditioner->pdm_input(words.data(), settings.frame_words, settings.start_offset);
    int y_limit = 0;
    workspace.dmas_cf_env(d->conditioner->sqrt_tab, d->conditioner->abs_tab, d->conditioner->sq_tab,
                          d->conditioner->n_samples, *d->volume, y_limit);
    d->volume->y_steps = std::min(d->volume->y_steps, y_limit);  // the run's depth cut
    d->norm_max = std::max(d->norm_max, d->volume->max_value);
    return *d;
}

cv::Mat slice_of(shown_frame& d)
{
    cv::Mat image;
    // The last argument puts norm_max on a natural-log scale: the floor of 250 gives 20 ln 251,
    // about 110.5. The + 1 maps zero to zero.
    d.volume->get_hcut(image, d.volume->max_z, frame_volume::result_plane::log_compressed,
                       20.0f * std::log(d.norm_max + 1.0f));
    return image;
}

void BM_slice(benchmark::State& state)
{
    shown_frame& d = frame();
    for (auto _ : state) benchmark::DoNotOptimize(slice_of(d).data);
}
BENCHMARK(BM_slice)->Unit(benchmark::kMicrosecond);

void BM_slice_with_hands(benchmark::State& state)
{
    shown_frame& d = frame();
    for (auto _ : state) {
        // The overlay draws into the image, so each iteration needs a fresh slice. The time
        // therefore includes the slice; subtract BM_slice to get the hands alone.
        cv::Mat image = slice_of(d);
        draw_hand_overlay(image, *d.volume, d.hands);
        benchmark::DoNotOptimize(image.data);
    }
}
BENCHMARK(BM_slice_with_hands)->Unit(benchmark::kMicrosecond);

void BM_annotations(benchmark::State& state)
{
    shown_frame& d = frame();
    // Slice and hands are drawn once, outside the loop, so only describe_slice and annotate_slice
    // are timed.
    cv::Mat image = slice_of(d);
    draw_hand_overlay(image, *d.volume, d.hands);
    for (auto _ : state) {
        const cv::Mat canvas = annotate_slice(image, describe_slice(*d.volume, d.norm_max, "frame 12", true));
        benchmark::DoNotOptimize(canvas.data);
    }
}
BENCHMARK(BM_annotations)->Unit(benchmark::kMicrosecond);

void BM_level_strip(benchmark::State& state)
{
    shown_frame& d = frame();
    // Lives across iterations, so add() keeps updating the same object, with the same peaks each
    // time.
    channel_levels levels;
    float db[mic_count];
    for (auto _ : state) {
        levels.add(d.conditioner->channel_peak);
        levels.levels_db(db);
        const cv::Mat strip = level_strip(db, 599);
        benchmark::DoNotOptimize(strip.data);
    }
}
BENCHMARK(BM_level_strip)->Unit(benchmark::kMicrosecond);

}  // namespace
