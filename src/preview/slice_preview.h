// The preview: for every frame the colour top view of the horizontal slice
// through its strongest point, a key poll (Escape, q, Q stop the run), and
// optionally the same images as a Motion-JPEG video at 10 frames/s.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "preview/frame_preview.h"
#include "preview/video_sink.h"

class slice_preview : public frame_preview {
public:
    // video_file_name empty: no video.
    explicit slice_preview(std::string video_file_name);

    // The slice with `hands` drawn on it; a status is not drawn here. The
    // window shows the slice on a canvas with its colour bar, scales, frame
    // number and height, and with hands their legend (slice_annotations.h);
    // the video gets the slice alone unless annotated_video.
    void show(const frame_volume& volume, float norm_max, const leap_frame_data_t* hands,
              const std::vector<std::string>* status) override;
    void end_batch() override;
    void refresh(const std::vector<std::string>&) override {}
    void close() override;

    // Called with each slice image, its hands drawn, before it is annotated,
    // shown and written; it may replace the image.
    std::function<void(cv::Mat& image)> decorate;

    bool annotated_video = false;  // -s: the video holds what the window shows

    // The window's name for a grid with or without log compression.
    static const char* window_name(bool use_log);

private:
    void decorate_image(cv::Mat& image, const frame_volume& volume, const leap_frame_data_t* hands);

    video_sink video_;      // 10 frames/s
    int frame_number_ = 0;  // of the next frame shown: the recording's, counted from 0
};

// Whether a video file name ends in ".avi" (any case): such files are written
// by mjpeg_avi_writer, which keeps odd frame sizes and whose every frame
// decodes cleanly; other containers go to OpenCV's writer.
bool is_avi_file_name(const std::string& file_name);

// "Frame MAX logc value: %f\n" (log compression) or "Global MAX value: %f\n"
// with the value at the grid's strongest point.
void print_frame_maximum(const frame_volume& volume);

// Waits up to 10 ms for a key; Escape, "q" and "Q" set the stop flag.
void poll_stop_keys();

// The image placed on a black canvas of `size`: centred across, the near
// plane at the top, cropped where it is larger. Used when a grid's depth was
// lowered during the run and its images no longer match the video.
cv::Mat fit_to_frame(const cv::Mat& image, cv::Size size);
