// The run's engine, the same for a recording and the live stream: a pool of
// workers that live as long as the run, each with its own conditioning
// object, beamform workspace and volume over the run's one grid, fed by a
// frame source and drained in order into the sink.
// How frames reach the workers follows the source. A recording's frames go
// in batches of one per worker, whose beamforming the workers share; each
// batch reaches the sink in frame order with one progress line (without a
// preview, the next batch is imaged meanwhile). The stream's newest complete
// frame goes to a free worker, frames that complete while every worker is
// busy are skipped and counted, and finished frames reach the sink oldest
// gid first.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "grid/geometry.h"
#include "grid/beamform_workspace.h"
#include "grid/frame_volume.h"
#include "run/frame_sink.h"
#include "run/frame_source.h"
#include "run/imaging_workers.h"
#include "signal/channel_statistics.h"
#include "signal/data_processing.h"

class frame_scene;
class live_status;

struct engine_parts {
    imaging_workers workers;
    frame_scene* scene = nullptr;  // the 3D view, whose viewer's stop ends the run; nullptr: none
    // Pause after the message of a frame that lowered its volume's depth.
    std::chrono::milliseconds depth_cut_pause{1000};
    // A recording read from a file into no preview and no 3D view: the next
    // batch is imaged while the last one is exported.
    bool overlap_batches = false;
    // The array, for each frame's channel statistics; nullptr: none are measured.
    const mic_array* mics = nullptr;
    live_status* live = nullptr;  // the live view's counts and messages (a stream's run)
};

// What a run did, for its closing lines.
struct engine_outcome {
    int delivered = 0;                     // frames that reached the sink
    channel_statistics_totals statistics;  // with engine_parts::mics
};

// Runs the source to its end, a stop (Ctrl-C, a stop key, the 3D viewer)
// or, for the stream, its receiver's end. Every frame imaged reaches the
// sink but those of a recording's overlapped batch that began before a
// stop was seen.
engine_outcome run_frames(engine_parts& parts, frame_source& source, frame_sink& sink);

// Share of the recording's frames done. A recording without frames is done
// completely: 100, not the 0 / 0 that is no number.
float percent_done(int done, int frame_count);
