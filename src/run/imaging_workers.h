// The run's workers, worker i at index i of each: its conditioning object,
// its beamform workspace over the run's one grid and the volume it images into.
#pragma once

#include <memory>
#include <vector>

#include "grid/beamform_workspace.h"
#include "grid/frame_volume.h"
#include "signal/data_processing.h"

struct imaging_workers {
    std::vector<std::unique_ptr<data_processing>>* conditioners = nullptr;
    std::vector<beamform_workspace>* workspaces = nullptr;
    std::vector<frame_volume>* volumes = nullptr;
};
