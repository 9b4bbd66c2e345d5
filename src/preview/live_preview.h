// What the live view shows each imaged frame on: the slice with the tracked
// hands and a few status lines. The window itself (live_window) is in the
// display module; the run knows it by this interface only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "leap_record.h"

class point_grid;

// Lines of status below the slice; the strip has room for this many.
constexpr int live_status_lines = 3;

// What the window tells of an imaged frame besides its slice.
struct live_frame_facts {
    uint32_t gid = 0;
    std::chrono::steady_clock::time_point completed{};  // the frame's last datagram: its time in the video
    const float* channel_peak = nullptr;  // 32 band-passed peaks (data_processing::channel_peak); nullptr: none
};

class live_preview {
public:
    virtual ~live_preview() = default;

    // One imaged frame with its hand record and status; polls the keys
    // (Escape, q, Q set the stop flag). Main thread only.
    virtual void show(point_grid& grid, float norm_max, const leap_frame_data_t& record,
                      const std::vector<std::string>& status, const live_frame_facts& facts) = 0;

    // Shows the last frame again with a new status (no frame came); polls the
    // keys. Before the first frame only the status is shown.
    virtual void refresh(const std::vector<std::string>& status) = 0;

    virtual void close() = 0;
};
