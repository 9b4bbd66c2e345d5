// The start-up check and choice of the beamformer's path (checked_beamform_setting):
// the vector logf table and every available path against the portable one on
// the built-in frame, then the exact paths timed, as echo_imager runs it once
// before its first frame. The label is the path chosen.
#include <benchmark/benchmark.h>

#include "beamform/beamform_self_check.h"

namespace {

void BM_BeamformSelfCheck(benchmark::State& state)
{
    beamform_setting setting;
    for (auto _ : state) {
        setting = checked_beamform_setting();
        benchmark::DoNotOptimize(setting);
    }
    state.SetLabel(beamform_path_name(setting.path));
}
BENCHMARK(BM_BeamformSelfCheck)->Unit(benchmark::kMillisecond);

}  // namespace
