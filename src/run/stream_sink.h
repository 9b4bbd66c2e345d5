// Where the live view's imaged frames go, on the main thread as their
// workers finish them: each with its own record (the one stored beside it as
// it completed) to the window (the slice, its hands and the status lines),
// the 3D view and, with -e, the dataset and its gid list. Counts what was
// imaged and skipped and how late.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "grid/frame_volume.h"
#include "run/frame_source.h"
#include "run/live_loop.h"

class stream_sink {
public:
    using clock_type = std::chrono::steady_clock;

    // `in` gives the window, the 3D view, the hand record and export state
    // and whether frames are exported; `address` names the stream.
    stream_sink(live_loop_inputs& in, std::string address);
    stream_sink(const stream_sink&) = delete;
    stream_sink& operator=(const stream_sink&) = delete;

    // Frames that completed while every worker was busy, or older ones
    // passed over for the newest.
    void skip(int frames);
    // A frame imaged into `volume` (its beamforming reached depth y_limit) from
    // `dp`'s conditioning; `last_frame_at`: when the stream's newest frame came.
    void take(const source_frame& frame, int y_limit, frame_volume& volume, const data_processing& dp,
              clock_type::time_point last_frame_at);
    // Called by the loop every 200 ms: the rates, and the window's status
    // lines while no frame has come for 200 ms.
    void tick(clock_type::time_point now, clock_type::time_point last_frame_at);
    // After the last frame: the window closed, the gid list, the label files
    // and the dataset file finished. True when all of the dataset was written.
    bool close();
    // The closing lines: frames imaged and skipped, and the latency.
    void print_totals() const;

private:
    live_loop_inputs& in_;
    leap_frame_data& hand_record_;
    std::string address_;
    clock_type::time_point streaming_since_ = clock_type::now();
    // Frames per second over the last whole second.
    struct rate_meter {
        clock_type::time_point since = clock_type::now();
        long long count = 0;
        double per_s = 0.0;
        void add() { ++count; }
        void update(clock_type::time_point now);
    };
    float norm_max_ = 250.0f;
    unsigned long long imaged_ = 0, skipped_ = 0;
    rate_meter imaged_rate_, skipped_rate_;
    std::vector<double> latencies_ms_;
    std::vector<std::string> status_;
    uint32_t last_gid_ = 0;
    std::FILE* gid_file_ = nullptr;
    bool export_failed_ = false;
    void status_lines(clock_type::time_point now, clock_type::time_point last_frame_at);
};
