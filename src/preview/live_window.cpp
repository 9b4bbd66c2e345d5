#include "preview/live_window.h"

#include <algorithm>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "grid/point_grid.h"

namespace {

constexpr int line_height = 16;  // pixels per status line
constexpr int least_width = 360;  // pixels: room for a status line

}  // namespace

cv::Mat with_status(const cv::Mat& image, const std::vector<std::string>& status)
{
    const int width = std::max(image.cols, least_width);
    cv::Mat out = cv::Mat::zeros(image.rows + live_status_lines * line_height, width, CV_8UC3);
    if (!image.empty()) image.copyTo(out(cv::Rect(0, 0, image.cols, image.rows)));
    for (int i = 0; i < live_status_lines && i < int(status.size()); ++i)
        cv::putText(out, status[std::size_t(i)], cv::Point(4, image.rows + (i + 1) * line_height - 4),
                    cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(255, 255, 255), 1, cv::LINE_8);
    return out;
}

live_window::live_window(std::string video_file_name, bool use_log)
    : preview_(std::move(video_file_name)), use_log_(use_log)
{
    cv::namedWindow(slice_preview::window_name(use_log_), cv::WINDOW_AUTOSIZE);
    preview_.decorate = [this](cv::Mat& image) {
        image.copyTo(last_slice_);
        if (status_) image = with_status(image, *status_);
    };
}

void live_window::show(point_grid& grid, float norm_max, const leap_frame_data_t* hands,
                       const std::vector<std::string>* status)
{
    status_ = status;
    preview_.show(grid, norm_max, hands, status);
    status_ = nullptr;
}

void live_window::refresh(const std::vector<std::string>& status)
{
    cv::imshow(slice_preview::window_name(use_log_), with_status(last_slice_, status));
    poll_stop_keys();
}

void live_window::close() { preview_.close(); }
