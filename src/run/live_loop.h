// The live view's run: the array's multicast stream, received beside a
// running recorder, as the engine's frame source (run/frame_engine.h: a free
// worker takes the newest complete frame, frames that complete while every
// worker is busy are skipped and counted, each imaged frame is shown and
// with -e exported as its worker finishes it), with the live view's counts
// and status lines (run/live_status.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "array_stream.h"
#include "export/leap_frame_data.h"
#include "grid/beamform_workspace.h"
#include "grid/frame_volume.h"
#include "preview/frame_preview.h"
#include "run/imaging_workers.h"
#include "scene/frame_scene.h"
#include "signal/data_processing.h"

class live_tracking;

struct live_loop_inputs {
    std::string group = default_multicast_group;  // the array's multicast group and port
    int port = default_multicast_port;
    imaging_workers workers;
    leap_frame_data* hand_record = nullptr;  // the imaged frame's record and the export state
    live_tracking* tracking = nullptr;       // nullptr without -l
    frame_preview* window = nullptr;         // nullptr without a preview
    frame_scene* scene = nullptr;            // nullptr without the 3D view; show must not block
    bool export_frames = false;  // -e: imaged frames to dataset/, their gids in "dataset/frame_gids.txt"
    // The window says "no frames from GROUP:PORT for N s" after this long without a frame.
    std::chrono::milliseconds quiet_after{1000};
};

// Runs until Ctrl-C or a stop key, prints the totals (imaged, skipped,
// latency) and returns the exit status: 0, 10 for a stream whose frames the
// imager cannot take or dataset files that cannot be written, 1 when the
// receiver cannot start.
int run_live_loop(live_loop_inputs& in);
