// What the window shows around a slice's top view so that it reads without a
// manual: a colour bar in the slice's units with the run's norm_max (its top)
// and the frame's maximum marked, depth and lateral ticks in mm, the slice's
// height, the frame's number (the gid live) and a legend of the hand
// markers. The slice itself is copied unchanged into the middle of a larger
// canvas; nothing is drawn on it.
#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

class frame_volume;

struct slice_annotation {
    bool use_log = true;        // the slice shows env_logc (true) or env_lin
    float full_scale = 1.0f;    // the value at the top of the colour map (get_hcut's norm), slice units
    float norm_max = 0.0f;      // the run's norm_max, linear envelope units
    float frame_max = 0.0f;     // the frame's value at its strongest point, slice units
    float near_depth_mm = 0.0f; // depth |y| of row 0 (the near plane)
    float mm_per_pixel = 1.0f;  // the top view's scale, the same across and along
    float far_left_x_mm = 0.0f; // x of column 0
    float z_near_mm = 0.0f;     // the slice's height at its near and far plane
    float z_far_mm = 0.0f;
    std::string frame_label;    // "frame 12" offline, "gid 4711" live
    bool hand_legend = false;   // the hand markers are drawn: explain them
};

// The annotation of grid's slice through its strongest point (max_z), shown
// against norm_max as the preview shows it.
slice_annotation describe_slice(const frame_volume& volume, float norm_max, std::string frame_label, bool hand_legend);

// Margins of the canvas around the slice, in pixels.
struct annotation_margins {
    int left = 40;    // depth ticks
    int top = 18;     // frame label and height
    int right = 104;  // colour bar and its labels
    int bottom = 26;  // lateral ticks (and the legend below them)
    int legend = 18;  // the hand legend's row, when shown
};
inline constexpr annotation_margins margins{};

// Where the slice's pixel (0, 0) lies in annotate_slice's canvas.
cv::Point slice_origin_in_canvas();

// A black canvas with `slice` (8-bit BGR, get_hcut's image with or without
// hands) copied to slice_origin_in_canvas() and the annotation drawn around it.
cv::Mat annotate_slice(const cv::Mat& slice, const slice_annotation& a);

// Row of the colour bar (0 at its top, `height` - 1 at its bottom) that
// shows `value` of the slice's units: the top is full_scale, the bottom 0.
int colour_bar_row(float value, float full_scale, int height);

// A tick spacing of 1, 2 or 5 times a power of ten giving at most about
// `most` ticks over `span_mm`.
float tick_step_mm(float span_mm, int most);
