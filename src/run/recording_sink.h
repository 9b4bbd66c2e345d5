// Where a recording's imaged frames go, on the main thread in frame order:
// each frame of a batch with its own hand record (read once from the hand
// file) to the preview (its hands drawn with -a), the 3D view and the
// dataset (volumes and label lines).
#pragma once

#include <vector>

#include "grid/frame_volume.h"
#include "leap_record.h"
#include "run/frame_loop.h"

class recording_sink {
public:
    // `in` gives the hand file, the hand record and export state, the
    // preview and the 3D view; batches have at most `workers` frames.
    recording_sink(frame_loop_inputs& in, int workers);
    recording_sink(const recording_sink&) = delete;
    recording_sink& operator=(const recording_sink&) = delete;

    // The batch's frames results[0, batch), recording frames first_frame on;
    // returns when their labels and volumes are written.
    void take(std::vector<frame_volume>& results, int batch, int first_frame, float norm_max);

private:
    frame_loop_inputs& in_;
    leap_frame_data& hand_record_;
    std::vector<leap_frame_data_t> records_;  // the batch's records
    std::vector<char> read_ok_;               // whether each was read
    // Batches since the 3D scene was last drawn: with a hand file the scene
    // follows every 100th batch, without one every batch.
    int batches_since_scene_ = 0;
    static constexpr int batches_per_scene_with_hands = 100;
};
