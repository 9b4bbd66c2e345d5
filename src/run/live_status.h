// The live view's own part of the run: frames imaged and skipped, their
// rates and latency, the window's status lines, and the messages when the
// stream falls quiet and comes back. Main thread only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "run/frame_source.h"

class frame_preview;
class live_tracking;

class live_status {
public:
    using clock_type = std::chrono::steady_clock;

    // `address` names the stream; `window`: nullptr without one. The window
    // says "no frames from GROUP:PORT for N s" after `quiet_after` without a
    // frame.
    live_status(std::string address, const live_tracking* tracking, frame_preview* window,
                std::chrono::milliseconds quiet_after);

    // A frame came from the stream at `now`.
    void frame_came(clock_type::time_point now);
    // Frames that completed while every worker was busy, or older ones
    // passed over for the newest.
    void skip(int frames);
    // Before the frame is shown: counts it, updates the rates and the status
    // lines, which it returns for the window.
    const std::vector<std::string>& imaged(const frame_tag& frame);
    // After the frame is exported: its latency from its last datagram.
    void delivered(const frame_tag& frame);
    // Every turn of the loop: the warning once the stream is quiet; every
    // 200 ms the rates, and the window's status lines while no frame has
    // come for 200 ms.
    void tick(clock_type::time_point now);
    // The closing lines: frames imaged and skipped, and the latency.
    void print_totals() const;

private:
    std::string address_;
    const live_tracking* tracking_;
    frame_preview* window_;
    std::chrono::milliseconds quiet_after_;
    clock_type::time_point streaming_since_ = clock_type::now();
    clock_type::time_point last_frame_at_ = clock_type::now();  // when the stream's newest frame came
    clock_type::time_point last_refresh_ = clock_type::now();
    bool quiet_reported_ = false;
    // Frames per second over the last whole second.
    struct rate_meter {
        clock_type::time_point since = clock_type::now();
        long long count = 0;
        double per_s = 0.0;
        void add() { ++count; }
        void update(clock_type::time_point now);
    };
    unsigned long long imaged_ = 0, skipped_ = 0;
    rate_meter imaged_rate_, skipped_rate_;
    std::vector<double> latencies_ms_;
    std::vector<std::string> status_;
    uint32_t last_gid_ = 0;
    void status_lines(clock_type::time_point now);
};
