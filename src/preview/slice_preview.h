// The preview: for every frame the colour top view of the horizontal slice
// through its strongest point, a key poll (Escape, q, Q stop the run), and
// optionally the same images as a Motion-JPEG video.
#pragma once

#include <functional>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "preview/frame_preview.h"

class slice_preview : public frame_preview {
public:
    // video_file_name empty: no video.
    explicit slice_preview(std::string video_file_name);

    void show(point_grid& grid, float norm_max) override;
    void end_batch() override;
    void close() override;

    // Called with each slice image before it is shown and written (the hand
    // labels, the live view's status); it may replace the image. Empty: the
    // images are get_hcut's own.
    std::function<void(cv::Mat& image, const point_grid& grid)> decorate;

    // The window's name for a grid with or without log compression.
    static const char* window_name(bool use_log);

private:
    void write_video_frame(const cv::Mat& image);

    std::string video_file_name_;
    cv::VideoWriter writer_;  // opened at the first frame written
    cv::Size video_size_;     // fixed by the first frame written
};

// The video back end for a file name: OpenCV's own Motion-JPEG writer for
// ".avi" (any case), which keeps odd frame sizes; otherwise OpenCV's choice.
int video_backend(const std::string& file_name);

// Waits up to 10 ms for a key; Escape, "q" and "Q" set the stop flag.
void poll_stop_keys();

// The image placed on a black canvas of `size`: centred across, the near
// plane at the top, cropped where it is larger. Used when a grid's depth was
// lowered during the run and its images no longer match the video.
cv::Mat fit_to_frame(const cv::Mat& image, cv::Size size);
