// logf of 4096 values 1 + env (env >= 0, spread over many binades, some 0)
// on one core: the AVX2 vector form against the C library's logf per value.
// The counter ns_per_8 is the time of 8 values.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "beamform/beamform_kernels.h"
#include "beamform/exact_logf.h"

namespace {

constexpr std::size_t value_count = 4096;

std::vector<float> one_plus_envelopes()
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> exponent(-20.0f, 10.0f);
    std::vector<float> x(value_count);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 16 == 0 ? 1.0f : 1.0f + std::exp2(exponent(rng));
    return x;
}

void run(benchmark::State& state, beamform_path path)
{
    if (!beamform_path_available(path) || (path != beamform_path::portable && !vector_logf_matches_library())) {
        state.SkipWithError("the vector logf is not used on this processor or with this C library");
        return;
    }
    const std::vector<float> x = one_plus_envelopes();
    std::vector<float> out(x.size());
    for (auto _ : state) {
        exact_logfs(path, x.data(), out.data(), x.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_8"] = benchmark::Counter(double(value_count / 8),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void library_logf(benchmark::State& state) { run(state, beamform_path::portable); }
void vector_logf(benchmark::State& state) { run(state, beamform_path::avx2); }

}  // namespace

BENCHMARK(library_logf);
BENCHMARK(vector_logf);
