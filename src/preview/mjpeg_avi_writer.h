// A Motion-JPEG video in an AVI file at the images' exact size, odd widths
// included: every image is encoded by libjpeg (cv::imencode) and stored as it
// is, one packet a frame, by FFmpeg's AVI muxer (libavformat).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

struct AVFormatContext;
struct AVStream;
struct AVPacket;

class mjpeg_avi_writer {
public:
    mjpeg_avi_writer() = default;
    mjpeg_avi_writer(const mjpeg_avi_writer&) = delete;
    mjpeg_avi_writer& operator=(const mjpeg_avi_writer&) = delete;
    ~mjpeg_avi_writer();

    // Creates the file and writes its header; false with `error` set when the
    // file cannot be created.
    bool open(const std::string& file_name, cv::Size size, int frames_per_second, std::string& error);
    bool is_open() const { return context_ != nullptr; }

    // Appends one 8-bit BGR image of the opened size; false with `error` set
    // when it cannot be encoded or written.
    bool write(const cv::Mat& image, std::string& error);

    // Appends the last frame written again, without encoding it again (a
    // pause of the live view); false with `error` set when none was written
    // or it cannot be written.
    bool write_again(std::string& error);

    // Writes the index and closes the file; false with `error` set when that
    // fails. Closing a writer that is not open does nothing.
    bool close(std::string& error);

private:
    void discard();
    bool write_last(std::string& error);  // last_jpeg_ as the next frame

    AVFormatContext* context_ = nullptr;
    AVStream* stream_ = nullptr;
    AVPacket* packet_ = nullptr;
    cv::Size size_;
    int frames_per_second_ = 0;
    int64_t frames_written_ = 0;
    std::vector<uchar> last_jpeg_;  // the last frame's JPEG data
};
