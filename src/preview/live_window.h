// The live view's window: the slice through each imaged frame's strongest
// point with the tracked hands drawn on it, its colour bar, scales and gid
// (slice_annotations.h), a strip of the microphones' levels, and below them
// a few status lines (gid, frames imaged and skipped per second, tracking,
// alerts). With -o the video runs in real time: each image is placed at its
// frame's completion time on a clock of live_video_rate frames per second.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "leap_record.h"
#include "preview/level_strip.h"
#include "preview/frame_preview.h"
#include "preview/video_sink.h"

constexpr int live_video_rate = 30;  // frames/s of the live video

// The window shows the newest imaged frame at most this often (with frames
// 10.8 ms apart: every 30-41 ms, about 31 times a second); imaged frames in
// between go to the video and the export only. The keys are polled at each
// redraw without waiting.
constexpr std::chrono::milliseconds live_window_interval{30};

class live_window final : public frame_preview {
public:
    // Opens the window at once, before the run starts any thread: the window
    // toolkit may fork helpers while it starts. `use_log` is the grid's.
    // The video (video_file_name empty: none) holds the slice with its hands
    // and the status lines, or with annotated_video everything the window shows.
    live_window(std::string video_file_name, bool use_log, bool annotated_video);

    void note_live_frame(const live_frame_facts& facts) override { facts_ = facts; }
    // The slice with `hands`, the annotations, the level strip and `status`
    // (nullptr: no status lines) when live_window_interval has passed since
    // the last redraw; the video frame at the noted completion time always.
    void show(const frame_volume& volume, float norm_max, const leap_frame_data_t* hands,
              const std::vector<std::string>* status) override;
    void end_batch() override {}
    void refresh(const std::vector<std::string>& status) override;
    void close() override;

private:
    timed_video video_;
    bool annotated_video_;
    bool use_log_;        // the grid's, for the window's name
    channel_levels levels_;
    live_frame_facts facts_;  // of the frame shown next
    cv::Mat last_window_;  // the last drawn frame's window image without status
    timed_video::clock_type::time_point last_drawn_{};
    bool drawn_once_ = false;
};

// `image` with a black strip of live_status_lines text lines below it.
cv::Mat with_status(const cv::Mat& image, const std::vector<std::string>& status);

// `image` with `strip` below it, both on a canvas as wide as the wider.
cv::Mat stacked(const cv::Mat& image, const cv::Mat& strip);
