// A recording's run: the recording and its hand file as the engine's frame
// source (run/frame_engine.h: batches of one frame per worker, shown,
// labelled and exported in frame order, without a preview while the workers
// already image the next batch), then the closing line and the results
// beside the dataset.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "export/leap_frame_data.h"
#include "grid/geometry.h"
#include "grid/beamform_workspace.h"
#include "grid/frame_volume.h"
#include "preview/frame_preview.h"
#include "run/imaging_workers.h"
#include "scene/frame_scene.h"
#include "signal/data_processing.h"

struct frame_loop_inputs {
    std::FILE* raw_file = nullptr;   // open, positioned at the header; closed by the run
    std::string raw_file_name;
    std::FILE* hand_file = nullptr;  // nullptr when the hand file is not open; closed by the run
    imaging_workers workers;
    leap_frame_data* hand_record = nullptr;
    frame_preview* preview = nullptr;  // nullptr without a preview
    bool overlay_hands = false;        // -a: each frame's hands drawn on its slice (with a hand file)
    frame_scene* scene = nullptr;      // nullptr without the 3D view
    // The array, for the channel statistics written beside the dataset
    // (export/recording_statistics.h); nullptr: none are written.
    const mic_array* mics = nullptr;
    const speaker_array* speakers = nullptr;
    // Pause after the message of a frame that lowered its volume's depth.
    std::chrono::milliseconds depth_cut_pause{1000};
};

// Runs the recording to its end or a stop, prints the closing
// line and returns the exit status (0, or 10 for a recording it refuses:
// word size not 4, frames too long for the channel tables or too short to
// give any sample after the discards, a frame count beyond an int; 10 also
// after the run when a sample's volumes or the label files could not be
// written).
int run_frame_loop(frame_loop_inputs& in);
