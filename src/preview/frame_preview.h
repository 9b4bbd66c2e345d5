// What a run shows each imaged frame on: the slice through its strongest
// point, with the frame's hands and, in the live view, a few status lines.
// The windows themselves are in the display module; a run knows them by this
// interface only. Main thread only, while no worker writes the shown volume.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "leap_record.h"

class frame_volume;

// Lines of status below the live view's slice; the strip has room for this many.
constexpr int live_status_lines = 3;

// What the live window tells of an imaged frame besides its slice.
struct live_frame_facts {
    uint32_t gid = 0;
    std::chrono::steady_clock::time_point completed{};  // the frame's last datagram: its time in the video
    const float* channel_peak = nullptr;  // 32 band-passed peaks (data_processing::channel_peak); nullptr: none
};

class frame_preview {
public:
    virtual ~frame_preview() = default;

    // The live view, before show: the next frame's gid, completion time and
    // channel levels. A recording's preview numbers its frames itself.
    virtual void note_live_frame(const live_frame_facts&) {}

    // One frame, in order, scaled to the run's norm_max; `hands`: the
    // frame's record, drawn on the slice (nullptr: no hands drawn); `status`:
    // the lines below it (nullptr: the window has no status strip). Polls
    // the keys (Escape, q, Q set the stop flag).
    virtual void show(const frame_volume& volume, float norm_max, const leap_frame_data_t* hands,
                      const std::vector<std::string>* status) = 0;
    // After the last frame of a batch of the recording.
    virtual void end_batch() = 0;
    // No frame came: the last frame again with a new status; polls the keys.
    // Before the first frame only the status is shown.
    virtual void refresh(const std::vector<std::string>& status) = 0;
    // After the run: completes the video and closes the windows.
    virtual void close() = 0;
};
