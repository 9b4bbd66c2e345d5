// The start-up check of the beamformer's vector paths (checked_beamform_setting):
// the vector logf table and every available path against the portable one on
// the built-in frame, as echo_imager runs it once before its first frame.
#include <benchmark/benchmark.h>

#include "beamform/beamform_self_check.h"

namespace {

void BM_BeamformSelfCheck(benchmark::State& state)
{
    for (auto _ : state) {
        const beamform_setting setting = checked_beamform_setting();
        benchmark::DoNotOptimize(setting);
    }
    state.SetLabel(beamform_path_name(best_beamform_path()));
}
BENCHMARK(BM_BeamformSelfCheck)->Unit(benchmark::kMillisecond);

}  // namespace
