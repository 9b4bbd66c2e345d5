/*
 * Builds the annotated picture around a slice's top view. describe_slice reads scale, position,
 * heights and peak value out of the volume into a slice_annotation, and annotate_slice then works
 * from that record and the slice image alone. It copies the slice into a larger black canvas and
 * lets the drawing helpers place ticks, colour bar and legend relative to one shared origin.
 * tick_step_mm and colour_bar_row hold the arithmetic that turns millimetres and values into
 * spacings and rows.
 */
#include "preview/slice_annotations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "grid/frame_volume.h"
#include "preview/hand_overlay.h"
#include "preview/slice_view_shape.h"

namespace {

const cv::Scalar text_colour{210, 210, 210};
const cv::Scalar tick_colour{160, 160, 160};
constexpr int font = cv::FONT_HERSHEY_PLAIN;
constexpr double font_scale = 0.8;
constexpr int least_slice_height = 80;  // pixels: room for the colour bar's labels
constexpr int least_width = 400;        // pixels: room for the legend
constexpr int bar_gap = 10, bar_width = 12;

void put(cv::Mat& image, const std::string& text, cv::Point at, const cv::Scalar& colour = text_colour)
{
    cv::putText(image, text, at, font, font_scale, colour, 1, cv::LINE_8);
}

int text_width(const std::string& text)
{
    int baseline = 0;
    return cv::getTextSize(text, font, font_scale, 1, &baseline).width;
}

std::string number(const char* format, double value)
{
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Multiples of `step` in [from, to].
template <class Each>
void for_each_tick(float from, float to, float step, Each each)
{
    // Starts at the first multiple not below from: 130 with step 50 gives 150, 200 and so on. The
    // small allowance keeps a last tick that rounding in the repeated addition pushed slightly
    // past to. step must be positive, or the loop would not end.
    for (float v = std::ceil(from / step) * step; v <= to + 1e-3f * step; v += step) each(v);
}

void draw_depth_ticks(cv::Mat& canvas, const slice_annotation& a, cv::Point origin, int rows)
{
    // Row 0 is the near plane, so depth grows downwards. For example, 200 rows of 2 mm from 100 mm
    // end at 500 mm; the step is then 50 mm and the tick for 150 mm falls on row 25.
    const float far = a.near_depth_mm + float(rows) * a.mm_per_pixel;
    for_each_tick(a.near_depth_mm, far, tick_step_mm(far - a.near_depth_mm, 8), [&](float depth) {
        const int row = origin.y + int(std::lround((depth - a.near_depth_mm) / a.mm_per_pixel));
        cv::line(canvas, {origin.x - 5, row}, {origin.x - 1, row}, tick_colour, 1, cv::LINE_8);
        const std::string label = number("%.0f", double(depth));
        put(canvas, label, {origin.x - 7 - text_width(label), row + 4});
    });
}

void draw_lateral_ticks(cv::Mat& canvas, const slice_annotation& a, cv::Point origin, int rows, int cols)
{
    const float right = a.far_left_x_mm + float(cols) * a.mm_per_pixel;
    const int base = origin.y + rows;
    for_each_tick(a.far_left_x_mm, right, tick_step_mm(right - a.far_left_x_mm, 7), [&](float x) {
        const int col = origin.x + int(std::lround((x - a.far_left_x_mm) / a.mm_per_pixel));
        cv::line(canvas, {col, base}, {col, base + 4}, tick_colour, 1, cv::LINE_8);
        const std::string label = number("%.0f", double(x));
        put(canvas, label, {col - text_width(label) / 2, base + 15});
    });
    put(canvas, "x mm", {origin.x + cols + 4, base + 15});
}

void draw_colour_bar(cv::Mat& canvas, const slice_annotation& a, cv::Point origin, int cols, int height)
{
    const int x0 = origin.x + cols + bar_gap;
    cv::Mat levels(height, 1, CV_8UC1);
    // The top row is 255 and the bottom 0. The max keeps a height of 1 from dividing by zero.
    for (int r = 0; r < height; ++r)
        levels.at<unsigned char>(r) = (unsigned char)std::lround(255.0 * (1.0 - double(r) / double(std::max(height - 1, 1))));
    cv::Mat colours;
    cv::applyColorMap(levels, colours, cv::COLORMAP_JET);
    for (int r = 0; r < height; ++r)
        canvas(cv::Rect(x0, origin.y + r, bar_width, 1)).setTo(cv::Scalar(colours.at<cv::Vec3b>(r)));
    cv::rectangle(canvas, {x0 - 1, origin.y - 1}, {x0 + bar_width, origin.y + height}, tick_colour, 1, cv::LINE_8);

    const int label_x = x0 + bar_width + 4;
    // Top: the full colour, which is norm_max (log compressed in log mode).
    put(canvas, number("%.1f", double(a.full_scale)), {label_x, origin.y + 8});
    put(canvas, "norm_max", {label_x, origin.y + 20});
    if (a.use_log) put(canvas, number("=%.0f lin", double(a.norm_max)), {label_x, origin.y + 32});
    put(canvas, "0", {label_x, origin.y + height});

    // The frame's maximum: a white bar across the scale and its value.
    const int row = origin.y + colour_bar_row(a.frame_max, a.full_scale, height);
    cv::line(canvas, {x0 - 4, row}, {x0 + bar_width + 2, row}, cv::Scalar(255, 255, 255), 2, cv::LINE_8);
    // Keeps the label clear of the fixed ones: below norm_max, or below the linear value in log
    // mode, and above the 0. clamp needs its lower bound not above its upper; the least height of
    // 80 meets this with 46 and 68.
    const int text_row = std::clamp(row + 4, origin.y + (a.use_log ? 46 : 34), origin.y + height - 12);
    put(canvas, number("frame %.1f", double(a.frame_max)), {label_x, text_row}, cv::Scalar(255, 255, 255));
}

void draw_hand_legend(cv::Mat& canvas, int row)
{
    int x = 8;
    // Each entry moves x on by the symbol's room, the text's width and a gap, so the order of the
    // calls is the order on screen.
    auto entry = [&](auto&& symbol, const std::string& text) {
        symbol(cv::Point(x, row - 4));
        put(canvas, text, {x + 9, row});
        x += 9 + text_width(text) + 14;
    };
    entry([&](cv::Point at) { cv::drawMarker(canvas, at, left_hand_colour, cv::MARKER_CROSS, 9, 2, cv::LINE_8); },
          "left palm");
    entry([&](cv::Point at) { cv::drawMarker(canvas, at, right_hand_colour, cv::MARKER_CROSS, 9, 2, cv::LINE_8); },
          "right palm");
    entry([&](cv::Point at) { draw_wrist_marker(canvas, at, left_hand_colour, true); }, "wrist");
    entry([&](cv::Point at) { cv::drawMarker(canvas, at, left_hand_colour, cv::MARKER_SQUARE, 9, 1, cv::LINE_8); },
          "off slice, +-mm above/below");
}

}  // namespace

float tick_step_mm(float span_mm, int most)
{
    if (!(span_mm > 0.0f) || most < 1) return 1.0f;
    // The raw spacing is rounded up, which keeps the tick count down: 700 mm with most 8 is 87.5
    // raw, the decade is 10, and the factors 1, 2 and 5 are too small, so the step is 100 mm.
    const float rough = span_mm / float(most);
    const float decade = std::pow(10.0f, std::floor(std::log10(rough)));
    for (float factor : {1.0f, 2.0f, 5.0f, 10.0f})
        if (factor * decade >= rough) return factor * decade;
    // Covers a decade that rounding in log10 and pow left slightly too small.
    return 10.0f * decade;
}

int colour_bar_row(float value, float full_scale, int height)
{
    if (height < 2) return 0;
    // A NaN or infinite value, or a scale that is not positive, goes to the bottom row. Otherwise
    // 30 of 120 at height 81 gives share 0.25 and row 60.
    float share = full_scale > 0.0f && std::isfinite(value) ? value / full_scale : 0.0f;
    share = std::clamp(share, 0.0f, 1.0f);
    return int(std::lround((1.0f - share) * float(height - 1)));
}

slice_annotation describe_slice(const frame_volume& volume, float norm_max, std::string frame_label, bool hand_legend)
{
    slice_annotation a;
    a.use_log = volume.use_log();
    a.norm_max = norm_max;
    // Must match the norm the slice was rendered with, or the bar's numbers would not fit the
    // colours.
    a.full_scale = volume.use_log() ? 20.0f * std::log(norm_max + 1.0f) : norm_max;
    a.frame_label = std::move(frame_label);
    a.hand_legend = hand_legend;
    // An empty grid has no rays to read, so the geometry stays at its defaults.
    if (volume.x_steps < 1 || volume.y_steps < 1) return a;
    const int strongest = ray_index(volume.max_x, volume.max_z, volume.x_steps);
    // max_y indexes the ray's samples; outside them frame_max stays 0.
    if (volume.max_y < volume.ray_depth && volume.max_y >= 0) {
        const float* plane = volume.use_log() ? volume.env_logc(strongest) : volume.env_lin(strongest);
        a.frame_max = std::fabs(plane[volume.max_y]);
    }
    const slice_view_shape shape = slice_view_of(volume, volume.max_z);
    const int c0 = ray_index(0, volume.max_z, volume.x_steps);
    const int centre = ray_index(volume.x_steps / 2, volume.max_z, volume.x_steps);
    const float depth = float(volume.y_steps);
    // The tick helpers divide by this, so it must not be 0.
    a.mm_per_pixel = shape.pix > 0.0f ? shape.pix : 1.0f;
    a.near_depth_mm = std::fabs(volume.grid().points[c0].y);
    // The far end of the slice's first ray, its start plus y_steps steps, sets the left edge.
    a.far_left_x_mm = (volume.grid().points[c0] + volume.grid().steps[c0] * depth).x;
    a.z_near_mm = volume.grid().points[centre].z;
    a.z_far_mm = (volume.grid().points[centre] + volume.grid().steps[centre] * depth).z;
    return a;
}

cv::Point slice_origin_in_canvas() { return {margins.left, margins.top}; }

cv::Mat annotate_slice(const cv::Mat& slice, const slice_annotation& a)
{
    const cv::Point origin = slice_origin_in_canvas();
    // The colour bar gets this height while the ticks keep the slice's own rows: a 50-row slice
    // has an 80-row bar, and its depth scale still ends at row 50.
    const int body = std::max(slice.rows, least_slice_height);
    const int width = std::max(origin.x + slice.cols + margins.right, least_width);
    const int height = origin.y + body + margins.bottom + (a.hand_legend ? margins.legend : 0);
    cv::Mat canvas = cv::Mat::zeros(height, width, CV_8UC3);
    if (!slice.empty()) slice.copyTo(canvas(cv::Rect(origin.x, origin.y, slice.cols, slice.rows)));

    std::string title = a.frame_label;
    // Heights less than half a millimetre apart are shown as one; 12 and 40 read as +12 to +40 mm.
    if (std::fabs(a.z_far_mm - a.z_near_mm) < 0.5f)
        title += number("   slice at z %+.0f mm", double(a.z_near_mm));
    else
        title += number("   slice at z %+.0f", double(a.z_near_mm)) + number(" to %+.0f mm", double(a.z_far_mm));
    title += number("   %.0f mm/px", double(a.mm_per_pixel));
    put(canvas, title, {4, 13});
    put(canvas, a.use_log ? "20 ln(1+e)" : "envelope e", {origin.x + slice.cols + bar_gap - 4, 13});

    draw_depth_ticks(canvas, a, origin, slice.rows);
    draw_lateral_ticks(canvas, a, origin, slice.rows, slice.cols);
    draw_colour_bar(canvas, a, origin, slice.cols, body);
    put(canvas, "depth", {2, origin.y + body + 15});
    if (a.hand_legend) draw_hand_legend(canvas, origin.y + body + margins.bottom + 12);
    return canvas;
}
