#include "preview/slice_preview.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <opencv2/highgui.hpp>

#include "base/fatal_exit.h"
#include "stop_flag.h"
#include "grid/point_grid.h"
#include "preview/hand_overlay.h"

void poll_stop_keys()
{
    int key = cv::waitKey(10);
    if (key == 27 || key == 'q' || key == 'Q') system_stop = 1;
}

cv::Mat fit_to_frame(const cv::Mat& image, cv::Size size)
{
    if (image.size() == size) return image;
    cv::Mat canvas = cv::Mat::zeros(size, image.type());
    const int width = std::min(image.cols, size.width);
    const int height = std::min(image.rows, size.height);
    const int source_x = (image.cols - width) / 2;
    const int target_x = (size.width - width) / 2;
    image(cv::Rect(source_x, 0, width, height)).copyTo(canvas(cv::Rect(target_x, 0, width, height)));
    return canvas;
}

bool is_avi_file_name(const std::string& file_name)
{
    std::string extension = std::filesystem::path(file_name).extension().string();
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".avi";
}

const char* slice_preview::window_name(bool use_log)
{
    return use_log ? "Plane with global max value, log compression" : "Plane with global max value";
}

void slice_preview::decorate_image(cv::Mat& image, const point_grid& grid, const leap_frame_data_t* hands)
{
    if (hands) draw_hand_overlay(image, grid, *hands);
    if (decorate) decorate(image);
}

slice_preview::slice_preview(std::string video_file_name)
    : video_file_name_(std::move(video_file_name)), video_is_avi_(is_avi_file_name(video_file_name_))
{
}

void slice_preview::show(point_grid& grid, float norm_max, const leap_frame_data_t* hands,
                         const std::vector<std::string>*)
{
    cv::Mat image;
    const int strongest = ray_index(grid.max_x, grid.max_z, grid.x_steps);
    // The strongest point stays in the tables when the frame loop has since
    // lowered the grid's depth below it.
    const bool in_grid = grid.max_y < grid.ray_depth;
    if (grid.use_log) {
        grid.get_hcut(image, grid.max_z, point_grid::result_plane::log_compressed,
                      20.0f * std::log(norm_max + 1.0f));
        decorate_image(image, grid, hands);
        cv::imshow(window_name(true), image);
        std::printf("Frame MAX logc value: %f\n",
                    in_grid ? double(grid.env_logc(strongest)[grid.max_y]) : 0.0);
    } else {
        grid.get_hcut(image, grid.max_z, point_grid::result_plane::linear, norm_max);
        decorate_image(image, grid, hands);
        cv::imshow(window_name(false), image);
        std::printf("Global MAX value: %f\n", in_grid ? double(grid.env_lin(strongest)[grid.max_y]) : 0.0);
    }
    poll_stop_keys();
    if (!video_file_name_.empty()) write_video_frame(image);
}

void slice_preview::write_video_frame(const cv::Mat& image)
{
    if (video_failed_) return;
    const bool is_open = video_is_avi_ ? avi_.is_open() : writer_.isOpened();
    if (!is_open) {
        video_size_ = image.size();
        std::string error;
        const bool opened = video_is_avi_ ? avi_.open(video_file_name_, video_size_, 10, error)
                                          : writer_.open(video_file_name_, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                                                         10.0, video_size_, true);
        if (!opened) {
            std::printf("Error opening video file\n");
            std::fflush(stdout);
            throw fatal_exit(255, "video file cannot be opened");
        }
    }
    if (!video_is_avi_) {
        writer_.write(fit_to_frame(image, video_size_));
        return;
    }
    std::string error;
    if (!avi_.write(fit_to_frame(image, video_size_), error)) {
        std::fprintf(stderr, "ERROR writing video file %s: %s; no further frames are written to it\n",
                     video_file_name_.c_str(), error.c_str());
        video_failed_ = true;
    }
}

void slice_preview::end_video()
{
    if (writer_.isOpened()) writer_.release();
    std::string error;
    if (!avi_.close(error))
        std::fprintf(stderr, "ERROR writing video file %s: %s\n", video_file_name_.c_str(), error.c_str());
}

void slice_preview::end_batch() { poll_stop_keys(); }

void slice_preview::close()
{
    end_video();
    cv::destroyAllWindows();
}
