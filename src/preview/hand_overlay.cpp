/*
 * Draws a frame's tracked hands over the picture of the slice at row max_z, and the distance from
 * the strongest point to the nearer palm. Tracker positions are turned into array coordinates,
 * then into fractional grid indices, and from those into image pixels. The indices also decide
 * whether a marker is drawn as in the slice or off it. Nothing is kept between calls; the volume
 * is only read and the image is drawn on in place.
 */
#include "preview/hand_overlay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "grid/geometry.h"
#include "grid/frame_volume.h"
#include "preview/slice_view_shape.h"

namespace {

const cv::Scalar text_colour{210, 210, 210};  // light grey: the markers alone are pure white

// The slice's point nearest to fractional indices idx (ray and depth
// rounded into the grid), mm.
vec3f slice_point_near(const frame_volume& volume, vec3f idx)
{
    // Clamping lets a palm outside the grid use the nearest edge point. The upper bound needs
    // x_steps of at least 1, which draw_hand_overlay checks first.
    const int ix = std::clamp(int(std::lround(idx.x)), 0, volume.x_steps - 1);
    const int iy = std::clamp(int(std::lround(idx.y)), 0, std::max(volume.y_steps - 1, 0));
    return volume.grid().point(ray_index(ix, volume.max_z, volume.x_steps), iy);
}

void draw_hand(cv::Mat& image, const frame_volume& volume, const slice_view_shape& shape,
               const leap_hand_data_t& hand, const cv::Scalar& colour)
{
    vec3f palm_idx, wrist_idx;
    const vec3f palm = tracker_to_array(hand.palm);
    volume.grid().get_array_index(palm, palm_idx);
    volume.grid().get_array_index(tracker_to_array(hand.wrist), wrist_idx);
    if (!std::isfinite(palm_idx.x) || !std::isfinite(palm_idx.y) || !std::isfinite(palm_idx.z)) return;

    // In the slice means within half a row: with max_z 12, a palm at 12.4 is in and one at 12.6 is
    // not.
    const bool in_slice = std::fabs(palm_idx.z - float(volume.max_z)) <= 0.5f;
    const cv::Point2f palm_px = slice_pixel(volume, shape, palm_idx);
    const cv::Point palm_at(int(std::lround(palm_px.x)), int(std::lround(palm_px.y)));
    if (in_slice) {
        cv::drawMarker(image, palm_at, colour, cv::MARKER_CROSS, 11, 2, cv::LINE_8);
    } else {
        cv::drawMarker(image, palm_at, colour, cv::MARKER_SQUARE, 9, 1, cv::LINE_8);
        // Rays fan out, so the slice's z changes with depth and must be taken at the palm's own
        // depth. A palm at z 130 where the slice is at z 100 reads "+30 mm".
        const float dz = palm.z - slice_point_near(volume, palm_idx).z;
        char text[32];
        std::snprintf(text, sizeof text, "%+.0f mm", double(dz));
        cv::putText(image, text, palm_at + cv::Point(7, -4), cv::FONT_HERSHEY_PLAIN, 0.8, text_colour, 1, cv::LINE_8);
    }
    if (std::isfinite(wrist_idx.x) && std::isfinite(wrist_idx.y)) {
        const cv::Point2f wrist_px = slice_pixel(volume, shape, wrist_idx);
        const cv::Point wrist_at(int(std::lround(wrist_px.x)), int(std::lround(wrist_px.y)));
        const bool wrist_in_slice = std::fabs(wrist_idx.z - float(volume.max_z)) <= 0.5f;
        // The line leaves the palm's marker (radius 5) clear, so that a hollow marker stays hollow.
        const cv::Point2f along = cv::Point2f(wrist_at - palm_at);
        const float length = std::hypot(along.x, along.y);
        // For a wrist 30 pixels away the line covers the last 24. The test also keeps a zero
        // length out of the division.
        if (length > 6.0f) {
            const cv::Point2f start = cv::Point2f(palm_at) + along * (6.0f / length);
            cv::line(image, cv::Point(int(std::lround(start.x)), int(std::lround(start.y))), wrist_at, colour, 1,
                     cv::LINE_8);
        }
        draw_wrist_marker(image, wrist_at, colour, wrist_in_slice);
    }
}

}  // namespace

void draw_wrist_marker(cv::Mat& image, cv::Point at, const cv::Scalar& colour, bool in_slice)
{
    // Black rings set the marker off from the picture; the order matters, as each circle overdraws
    // the one before.
    cv::circle(image, at, 4, cv::Scalar(0, 0, 0), 1, cv::LINE_8);
    cv::circle(image, at, 3, colour, in_slice ? cv::FILLED : 1, cv::LINE_8);
    if (!in_slice) cv::circle(image, at, 2, cv::Scalar(0, 0, 0), 1, cv::LINE_8);
}

// A hand with id 0 is skipped; -1 means that neither hand counted. Palms 80 and 35 mm away give
// 35.
float peak_to_palm_mm(const frame_volume& volume, const leap_frame_data_t& record)
{
    const vec3f peak = volume.grid().point(ray_index(volume.max_x, volume.max_z, volume.x_steps), volume.max_y);
    float nearest = -1.0f;
    for (const leap_hand_data_t* hand : {&record.left, &record.right}) {
        if (hand->id == 0) continue;
        const float d = norm(peak - tracker_to_array(hand->palm));
        if (nearest < 0.0f || d < nearest) nearest = d;
    }
    return nearest;
}

void draw_hand_overlay(cv::Mat& image, const frame_volume& volume, const leap_frame_data_t& record)
{
    if (volume.x_steps < 1 || volume.y_steps < 1 || frame_class(record) == 0) return;
    const slice_view_shape shape = slice_view_of(volume, volume.max_z);
    if (record.left.id != 0) draw_hand(image, volume, shape, record.left, left_hand_colour);
    if (record.right.id != 0) draw_hand(image, volume, shape, record.right, right_hand_colour);
    const float distance = peak_to_palm_mm(volume, record);
    char text[48];
    std::snprintf(text, sizeof text, "peak to palm %.0f mm", double(distance));
    cv::putText(image, text, cv::Point(4, image.rows - 6), cv::FONT_HERSHEY_PLAIN, 0.9, text_colour, 1,
                cv::LINE_8);
}
