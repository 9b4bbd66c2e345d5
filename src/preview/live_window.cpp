/*
 * Shows imaged frames in a HighGUI window and feeds them to an optional video. show takes the
 * facts noted beforehand, updates the level history, renders the slice and, when a redraw is due,
 * adds annotations, level strip and status text. The drawn window is kept without its status, so
 * refresh can put new status lines under the old picture. Redraws are limited by time, while an
 * enabled video is given every frame.
 */
#include "preview/live_window.h"

#include <algorithm>
#include <cmath>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "stop_flag.h"
#include "grid/frame_volume.h"
#include "preview/hand_overlay.h"
#include "preview/slice_annotations.h"
#include "preview/slice_preview.h"

namespace {

constexpr int line_height = 16;  // pixels per status line
constexpr int least_width = 360;  // pixels: room for a status line

// Escape, q or Q set the stop flag; handles the window's events without
// waiting, so that imaging never waits for the window.
void poll_stop_keys_at_once()
{
    // pollKey returns -1 when no key is waiting, which matches none of the keys; 27 is Escape.
    const int key = cv::pollKey();
    if (key == 27 || key == 'q' || key == 'Q') system_stop = 1;
}

}  // namespace

cv::Mat with_status(const cv::Mat& image, const std::vector<std::string>& status)
{
    // A narrow or empty image still gets least_width, with black to its right; an empty one gives
    // 360 x 48 pixels, just the three status lines.
    const int width = std::max(image.cols, least_width);
    cv::Mat out = cv::Mat::zeros(image.rows + live_status_lines * line_height, width, CV_8UC3);
    if (!image.empty()) image.copyTo(out(cv::Rect(0, 0, image.cols, image.rows)));
    for (int i = 0; i < live_status_lines && i < int(status.size()); ++i)
        cv::putText(out, status[std::size_t(i)], cv::Point(4, image.rows + (i + 1) * line_height - 4),
                    cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(255, 255, 255), 1, cv::LINE_8);
    return out;
}

cv::Mat stacked(const cv::Mat& image, const cv::Mat& strip)
{
    cv::Mat out = cv::Mat::zeros(image.rows + strip.rows, std::max(image.cols, strip.cols), CV_8UC3);
    if (!image.empty()) image.copyTo(out(cv::Rect(0, 0, image.cols, image.rows)));
    if (!strip.empty()) strip.copyTo(out(cv::Rect(0, image.rows, strip.cols, strip.rows)));
    return out;
}

live_window::live_window(std::string video_file_name, bool use_log, bool annotated_video)
    : video_(std::move(video_file_name), live_video_rate), annotated_video_(annotated_video), use_log_(use_log)
{
    cv::namedWindow(slice_preview::window_name(use_log_), cv::WINDOW_AUTOSIZE);
}

void live_window::show(const frame_volume& volume, float norm_max, const leap_frame_data_t* hands,
                       const std::vector<std::string>* status_lines)
{
    // Copied because channel_peak is cleared next: a later show without new facts must not add the
    // same peaks again or follow an old pointer.
    const live_frame_facts facts = facts_;
    facts_.channel_peak = nullptr;  // the levels belong to the noted frame only
    if (facts.channel_peak) levels_.add(facts.channel_peak);
    print_frame_maximum(volume);
    const auto now = timed_video::clock_type::now();
    // The first frame is drawn whatever the clock says. Without a video, frames that come too
    // early end below, after their peaks have been counted.
    const bool draw = !drawn_once_ || now - last_drawn_ >= live_window_interval;
    if (!draw && !video_.enabled()) return;

    static const std::vector<std::string> no_status;
    const std::vector<std::string>& status = status_lines ? *status_lines : no_status;
    cv::Mat slice;
    // The norm has to be in the units of the chosen plane: for norm_max 99 the log plane gets 20
    // ln 100, about 92.1.
    volume.get_hcut(slice, volume.max_z,
                    volume.use_log() ? frame_volume::result_plane::log_compressed : frame_volume::result_plane::linear,
                    volume.use_log() ? 20.0f * std::log(norm_max + 1.0f) : norm_max);
    if (hands) draw_hand_overlay(slice, volume, *hands);
    cv::Mat shown;
    // For a frame that is not drawn, the full picture is built only if the video needs it;
    // otherwise shown stays empty and is not used.
    if (draw || annotated_video_) {
        float level_db[mic_count];
        levels_.levels_db(level_db);
        const cv::Mat annotated = annotate_slice(
            slice, describe_slice(volume, norm_max, "gid " + std::to_string(facts.gid), hands != nullptr));
        cv::Mat window = stacked(annotated, level_strip(level_db, annotated.cols));
        shown = with_status(window, status);
        if (draw) last_window_ = std::move(window);
    }
    if (draw) {
        cv::imshow(slice_preview::window_name(use_log_), shown);
        poll_stop_keys_at_once();
        last_drawn_ = now;
        drawn_once_ = true;
    }
    if (!video_.enabled()) return;
    // A frame without a noted completion time is placed at the time it is shown.
    const auto at = facts.completed == timed_video::clock_type::time_point{} ? now : facts.completed;
    video_.add(annotated_video_ ? shown : with_status(slice, status), at);
}

void live_window::refresh(const std::vector<std::string>& status)
{
    cv::imshow(slice_preview::window_name(use_log_), with_status(last_window_, status));
    poll_stop_keys_at_once();
}

void live_window::close()
{
    video_.close();
    cv::destroyAllWindows();
}
