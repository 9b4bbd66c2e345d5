// The recording header and the whole frame loop (conditioning, beamforming,
// dataset export) on any <prefix>_data.raw, with two workers and a small
// grid, without a hand file. The one-second pause after a depth cut is
// skipped here; the program keeps it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "signal/data_processing.h"
#include "base/fatal_exit.h"
#include "run/frame_loop.h"
#include "fuzz_support.h"
#include "grid/geometry.h"
#include "grid/grid_config.h"
#include "export/leap_frame_data.h"
#include "grid/beamform_workspace.h"
#include "grid/frame_volume.h"
#include "grid/point_grid.h"

namespace {

constexpr int workers = 2;

struct run_objects {
    std::vector<std::unique_ptr<data_processing>> conditioners;
    std::vector<beamform_workspace> workspaces;
    std::vector<frame_volume> volumes;

    run_objects()
    {
        gridConfig config = fuzz_support::small_grid_config(-5.0f);  // 3 x 3 rays of 10 depths
        config.use_log = true;
        mic_array mics;
        speaker_array speakers;
        auto grid = std::make_shared<point_grid>();
        grid->init(mics, speakers, config);
        for (int i = 0; i < workers; ++i) {
            conditioners.push_back(std::make_unique<data_processing>(i == 1));
            workspaces.emplace_back(grid);
            volumes.emplace_back(grid);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const fuzz_support::in_scratch_dir here;
    static run_objects run;
    for (frame_volume& volume : run.volumes) volume.y_steps = volume.ray_depth;  // undo the last input's cuts

    const std::string path = fuzz_support::write_input("array_data.raw", data, size);
    leap_frame_data hand_record;
    frame_loop_inputs loop;
    loop.raw_file = std::fopen(path.c_str(), "rb");
    if (loop.raw_file == nullptr) __builtin_trap();
    loop.raw_file_name = path;
    loop.workers = {&run.conditioners, &run.workspaces, &run.volumes};
    loop.hand_record = &hand_record;
    loop.depth_cut_pause = std::chrono::milliseconds(0);
    try {
        run_frame_loop(loop);
    } catch (const fatal_exit&) {
        // the dataset could not be written: message printed
    }
    return 0;
}
