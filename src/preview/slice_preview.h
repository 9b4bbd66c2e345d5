// The preview: for every frame the colour top view of the horizontal slice
// through its strongest point, a key poll (Escape, q, Q stop the run), and
// optionally the same images as a Motion-JPEG video.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "preview/frame_preview.h"
#include "preview/mjpeg_avi_writer.h"

class slice_preview : public frame_preview {
public:
    // video_file_name empty: no video.
    explicit slice_preview(std::string video_file_name);

    // The slice with `hands` drawn on it; a status is not drawn here (the
    // live window adds its strip through `decorate`).
    void show(point_grid& grid, float norm_max, const leap_frame_data_t* hands,
              const std::vector<std::string>* status) override;
    void end_batch() override;
    void refresh(const std::vector<std::string>&) override {}
    void close() override;

    // Called with each slice image, its hands drawn, before it is shown and
    // written (the live view's status); it may replace the image.
    std::function<void(cv::Mat& image)> decorate;

    // The window's name for a grid with or without log compression.
    static const char* window_name(bool use_log);

private:
    void decorate_image(cv::Mat& image, const point_grid& grid, const leap_frame_data_t* hands);
    void write_video_frame(const cv::Mat& image);

    void end_video();

    std::string video_file_name_;
    bool video_is_avi_;
    mjpeg_avi_writer avi_;     // ".avi": opened at the first frame written
    cv::VideoWriter writer_;   // other names: OpenCV's choice of container
    cv::Size video_size_;      // fixed by the first frame written
    bool video_failed_ = false;  // a write failed: reported once, no more frames
};

// Whether a video file name ends in ".avi" (any case): such files are written
// by mjpeg_avi_writer, which keeps odd frame sizes and whose every frame
// decodes cleanly; other containers go to OpenCV's writer.
bool is_avi_file_name(const std::string& file_name);

// Waits up to 10 ms for a key; Escape, "q" and "Q" set the stop flag.
void poll_stop_keys();

// The image placed on a black canvas of `size`: centred across, the near
// plane at the top, cropped where it is larger. Used when a grid's depth was
// lowered during the run and its images no longer match the video.
cv::Mat fit_to_frame(const cv::Mat& image, cv::Size size);
