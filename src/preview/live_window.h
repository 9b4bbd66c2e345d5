// The live view's window: the slice through each imaged frame's strongest
// point with the tracked hands drawn on it, and below it a few status lines
// (gid, frames imaged and skipped per second, tracking, alerts). The images,
// status included, go to the video with -o, through the preview's writer.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "leap_record.h"
#include "preview/slice_preview.h"

// Lines of status below the slice; the strip has room for this many.
constexpr int live_status_lines = 3;

class live_window {
public:
    explicit live_window(std::string video_file_name);  // empty: no video

    // One imaged frame with its hand record and status; polls the keys
    // (Escape, q, Q set the stop flag). Main thread only.
    void show(point_grid& grid, float norm_max, const leap_frame_data_t& record,
              const std::vector<std::string>& status);

    // Shows the last frame again with a new status (no frame came); polls the
    // keys. Before the first frame only the status is shown.
    void refresh(const std::vector<std::string>& status);

    void close();

private:
    slice_preview preview_;
    cv::Mat last_slice_;   // the last frame's slice with its labels, without status
    bool use_log_ = true;  // the grid's, for the window's name
    const leap_frame_data_t* record_ = nullptr;    // during show
    const std::vector<std::string>* status_ = nullptr;  // during show
};

// `image` with a black strip of live_status_lines text lines below it.
cv::Mat with_status(const cv::Mat& image, const std::vector<std::string>& status);
