/*
 * Turns each frame into a coloured slice, a window image, a printed maximum and possibly a video
 * frame. show() renders the slice, lets the hands and then the decorate hook draw on it, and
 * annotates the result separately, so the window and the video share the same drawing. The key
 * poll has to follow imshow, because HighGUI paints its windows while waiting for a key.
 */
#include "preview/slice_preview.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <opencv2/highgui.hpp>

#include "stop_flag.h"
#include "grid/frame_volume.h"
#include "preview/slice_annotations.h"
#include "preview/hand_overlay.h"

void poll_stop_keys()
{
    // Without a key press the result is -1 and the flag stays as it is; nothing here clears it.
    int key = cv::waitKey(10);
    if (key == 27 || key == 'q' || key == 'Q') system_stop = 1;
}

cv::Mat fit_to_frame(const cv::Mat& image, cv::Size size)
{
    // An image of the right size is returned as it is, sharing its pixels with the argument.
    if (image.size() == size) return image;
    cv::Mat canvas = cv::Mat::zeros(size, image.type());
    const int width = std::min(image.cols, size.width);
    const int height = std::min(image.rows, size.height);
    // At most one of the two offsets is non-zero. An image 300 wide on a 200 canvas is read from
    // column 50; one 100 wide is placed at column 50.
    const int source_x = (image.cols - width) / 2;
    const int target_x = (size.width - width) / 2;
    image(cv::Rect(source_x, 0, width, height)).copyTo(canvas(cv::Rect(target_x, 0, width, height)));
    return canvas;
}

bool is_avi_file_name(const std::string& file_name)
{
    std::string extension = std::filesystem::path(file_name).extension().string();
    // The cast is needed because tolower is undefined for negative char values.
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".avi";
}

const char* slice_preview::window_name(bool use_log)
{
    return use_log ? "Plane with global max value, log compression" : "Plane with global max value";
}

void slice_preview::decorate_image(cv::Mat& image, const frame_volume& volume, const leap_frame_data_t* hands)
{
    if (hands) draw_hand_overlay(image, volume, *hands);
    if (decorate) decorate(image);
}

slice_preview::slice_preview(std::string video_file_name) : video_(std::move(video_file_name), 10) {}

void print_frame_maximum(const frame_volume& volume)
{
    const int strongest = ray_index(volume.max_x, volume.max_z, volume.x_steps);
    // The strongest point stays in the tables when the frame loop has since
    // lowered the volume's depth below it.
    const bool in_grid = volume.max_y < volume.ray_depth;
    // A maximum at or below the lowered depth limit is printed as 0 instead of being read from the
    // table.
    if (volume.use_log())
        std::printf("Frame MAX logc value: %f\n", in_grid ? double(volume.env_logc(strongest)[volume.max_y]) : 0.0);
    else
        std::printf("Global MAX value: %f\n", in_grid ? double(volume.env_lin(strongest)[volume.max_y]) : 0.0);
}

void slice_preview::show(const frame_volume& volume, float norm_max, const leap_frame_data_t* hands,
                         const std::vector<std::string>*)
{
    cv::Mat image;
    // The norm has to follow the plane's scale: with log compression a norm_max of 99 becomes
    // about 92.1, and 0 stays 0, which draws the whole slice at level 0.
    volume.get_hcut(image, volume.max_z,
                    volume.use_log() ? frame_volume::result_plane::log_compressed : frame_volume::result_plane::linear,
                    volume.use_log() ? 20.0f * std::log(norm_max + 1.0f) : norm_max);
    decorate_image(image, volume, hands);
    const cv::Mat annotated = annotate_slice(
        image, describe_slice(volume, norm_max, "frame " + std::to_string(frame_number_++), hands != nullptr));
    cv::imshow(window_name(volume.use_log()), annotated);
    print_frame_maximum(volume);
    poll_stop_keys();
    video_.write(annotated_video ? annotated : image);
}

void slice_preview::end_batch() { poll_stop_keys(); }

void slice_preview::close()
{
    video_.close();
    // Closes every HighGUI window of the process, not just this preview's.
    cv::destroyAllWindows();
}
