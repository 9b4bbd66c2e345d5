// Per-frame cost of the signal conditioning on one core, for a frame of 51,700
// random PDM words (the largest usual frame: 2048 decimated samples per channel,
// lasting 51,700 / 4.8 MHz = 10.8 ms of recording).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "signal/bp_iir.h"
#include "signal/data_processing.h"
#include "signal/decimate.h"

namespace {

constexpr unsigned int frame_words = 51700;
constexpr double frame_duration_ms = frame_words / 4.8e3;  // at 4.8 MHz

std::vector<unsigned int> random_frame()
{
    std::mt19937 gen(12345);
    std::vector<unsigned int> words(frame_words);
    for (auto& w : words)
        w = static_cast<unsigned int>(gen());
    return words;
}

// Runs body once per iteration and reports the time per frame as a share of
// the 10.8 ms the frame lasts (1 = just real time on one core).
template <class Body>
void run_frames(benchmark::State& state, Body body)
{
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        body();
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    state.counters["share_of_frame"] =
        elapsed.count() / static_cast<double>(state.iterations()) / frame_duration_ms;
}

// With repetitions: the fastest repetition, the figure least disturbed by
// other load on the machine.
double fastest(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

void BM_decimate(benchmark::State& state)
{
    auto words = random_frame();
    auto out = std::make_unique<int[][channel_samples]>(mic_count);
    run_frames(state, [&] {
        int n = decimate(words.data(), out.get(), frame_words, 20u);
        benchmark::DoNotOptimize(n);
    });
}
BENCHMARK(BM_decimate)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_bp_iir_bp2(benchmark::State& state)
{
    auto words = random_frame();
    auto in = std::make_unique<int[][channel_samples]>(mic_count);
    auto out = std::make_unique<float[][channel_samples]>(mic_count);
    int n = decimate(words.data(), in.get(), frame_words, 20u);
    run_frames(state, [&] {
        int count = bp_iir_bp2(in.get(), out.get(), 150, static_cast<unsigned int>(n), true);
        benchmark::DoNotOptimize(count);
    });
}
BENCHMARK(BM_bp_iir_bp2)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_normalise_and_derive(benchmark::State& state)
{
    auto words = random_frame();
    auto dp = std::make_unique<data_processing>(false);
    dp->pdm_input(words.data(), frame_words, 0);
    const int count = dp->n_samples;
    run_frames(state, [&] { dp->normalise_and_derive(count); });
}
BENCHMARK(BM_normalise_and_derive)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_pdm_input(benchmark::State& state)
{
    auto words = random_frame();
    auto dp = std::make_unique<data_processing>(state.range(0) != 0);
    run_frames(state, [&] {
        dp->pdm_input(words.data(), frame_words, 0);
        benchmark::DoNotOptimize(dp->n_samples);
    });
}
BENCHMARK(BM_pdm_input)
    ->ArgName("use_bp1")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);

}  // namespace
