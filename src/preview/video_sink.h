// The preview's Motion-JPEG video: opened at the first image written, its
// frame size fixed by that image (later images of another size are fitted to
// it), ".avi" files through mjpeg_avi_writer and other names through
// OpenCV's writer. timed_video places images at their times on the video's
// fixed frame clock, for a video that runs in real time.
#pragma once

#include <chrono>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "preview/mjpeg_avi_writer.h"

class video_sink {
public:
    // file_name empty: no video; every call does nothing.
    video_sink(std::string file_name, int frames_per_second);

    bool enabled() const { return !file_name_.empty(); }

    // The next frame. A file that cannot be opened prints "Error opening video
    // file" and ends the run with status 255 (fatal_exit); a failed write is
    // reported once and no further frames are written.
    void write(const cv::Mat& image);

    // The image as the next `times` frames (at least one), encoded once when
    // the file is an AVI.
    void write_repeated(const cv::Mat& image, long long times);

    // Completes the file (its index); reports a failure on the error stream.
    void close();

private:
    std::string file_name_;
    int frames_per_second_;
    bool is_avi_;
    mjpeg_avi_writer avi_;     // ".avi": opened at the first frame written
    cv::VideoWriter writer_;   // other names: OpenCV's choice of container
    cv::Size size_;            // fixed by the first frame written
    bool failed_ = false;
};

class timed_video {
public:
    using clock_type = std::chrono::steady_clock;

    // file_name empty: no video.
    timed_video(std::string file_name, int frames_per_second);

    // The image shown from `at` on (times do not go back). Frame n of the
    // video covers [first + n / fps, first + (n + 1) / fps), `first` being the
    // first image's time; each frame shows the newest image that came by the
    // end of its slot, so that a pause repeats the last image and images
    // closer than a slot keep only the newest.
    void add(const cv::Mat& image, clock_type::time_point at);

    // Writes the last image's frame and completes the file.
    void close();

    // A file was named: images are kept.
    bool enabled() const { return sink_.enabled(); }

    // Frames written so far (the pending image not counted).
    long long frames_written() const { return written_; }

private:
    video_sink sink_;
    int frames_per_second_;
    bool started_ = false;
    clock_type::time_point first_{};
    long long written_ = 0;  // frames 0 .. written_ - 1 are in the file
    long long pending_slot_ = 0;
    cv::Mat pending_;        // the newest image, for frame pending_slot_
};
