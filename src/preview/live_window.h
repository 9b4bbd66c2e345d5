// The live view's window: the slice through each imaged frame's strongest
// point with the tracked hands drawn on it, and below it a few status lines
// (gid, frames imaged and skipped per second, tracking, alerts). The images,
// status included, go to the video with -o, through the preview's writer.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "leap_record.h"
#include "preview/frame_preview.h"
#include "preview/slice_preview.h"

class live_window final : public frame_preview {
public:
    // Opens the window at once, before the run starts any thread: the window
    // toolkit may fork helpers while it starts. `use_log` is the grids'.
    live_window(std::string video_file_name, bool use_log);  // video_file_name empty: no video

    void show(point_grid& grid, float norm_max, const leap_frame_data_t* hands,
              const std::vector<std::string>* status) override;
    void end_batch() override {}
    void refresh(const std::vector<std::string>& status) override;
    void close() override;

private:
    slice_preview preview_;
    cv::Mat last_slice_;   // the last frame's slice with its labels, without status
    bool use_log_;  // the grids', for the window's name
    const std::vector<std::string>* status_ = nullptr;  // during show
};

// `image` with a black strip of live_status_lines text lines below it.
cv::Mat with_status(const cv::Mat& image, const std::vector<std::string>& status);
