// The horizontal slice of a result plane as a colour top view: the fan of
// rays un-warped into a trapezoid seen from above, the array at the top.
#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "grid/frame_volume.h"
#include "preview/slice_view_shape.h"

namespace {

// Pixel of an array-frame corner: column from the far-left edge, row from the near plane.
cv::Point corner_pixel(vec3f corner, vec3f far_left, vec3f near_left, float pix)
{
    // Both ends are cut to whole millimetres before the division, so far_left itself lands on
    // column 0 and near_left on row 0. Rows grow as y falls away from the near plane.
    return {int(std::lrint(float(int(corner.x) - int(far_left.x)) / pix)),
            int(std::lrint(float(int(near_left.y) - int(corner.y)) / pix))};
}

}  // namespace

// Takes the scale from the slice's first ray and measures everything else in it. If that ray runs
// from y 0 to y -300 in 150 steps, pix is 2 and rows 150. A far plane 400 mm wide then gives cols
// 200.
slice_view_shape slice_view_of(const frame_volume& volume, int iz)
{
    const point_grid& grid = volume.grid();
    const int c0 = iz * volume.x_steps;
    const int c1 = c0 + volume.x_steps - 1;
    const float depth = float(volume.y_steps);
    const vec3f near_left = grid.points[c0];
    const vec3f far_left = grid.points[c0] + grid.steps[c0] * depth;
    const vec3f far_right = grid.points[c1] + grid.steps[c1] * depth;
    slice_view_shape shape;
    shape.pix = std::fabs((far_left.y - near_left.y) / depth);
    shape.rows = int(std::fabs(far_left.y - near_left.y) / shape.pix);
    shape.cols = int(std::fabs(far_right.x - far_left.x) / shape.pix);
    // The divisor is the signed x advance per column, so the inset is positive for a narrower near
    // plane even when x falls from the first ray to the last. With far_left.x -200, near_left.x
    // -50 and 2 mm per column it is 75.
    shape.inset = (near_left.x - far_left.x) / ((far_right.x - far_left.x) / float(shape.cols));
    return shape;
}

cv::Point2f slice_pixel(const frame_volume& volume, const slice_view_shape& shape, vec3f idx)
{
    // Forward counterpart of the map in get_hcut, so the two must change together. Only the row
    // used for left() and width() is clamped; the returned row is not. With rows 150, cols 200 and
    // inset 75, row 75 has left 37.5 and width 125, which puts the middle ray at column 100.
    const float row = idx.y * float(shape.rows) / float(volume.y_steps);
    const int i = std::clamp(int(row), 0, std::max(shape.rows - 1, 0));
    return {shape.left(i) + idx.x * shape.width(i) / float(volume.x_steps), row};
}

void frame_volume::get_hcut(cv::Mat& dst, int iz, result_plane plane, float norm) const
{
    const point_grid& g = grid();
    const cv::Size dst_size(x_steps, y_steps);
    // A dst passed in non-empty must measure x_steps by y_steps, but it leaves with the view's
    // cols and rows, since applyColorMap reallocates it.
    if (dst.empty()) dst.create(dst_size, CV_8UC3);
    CV_Assert(dst_size == dst.size());
    // Returning here also keeps slice_view_of from dividing by a depth of 0.
    if (x_steps < 1 || y_steps < 1) {  // a volume limited to depth 0 has nothing to show
        dst = cv::Mat::zeros(1, std::max(x_steps, 1), CV_8UC3);
        return;
    }

    // Rays of the slice as columns, depths as rows, grey 0..255 of |value| / norm.
    cv::Mat grey(y_steps, x_steps, CV_8UC1);
    for (int ix = 0; ix < x_steps; ++ix) {
        const int c = ray_index(ix, iz, x_steps);
        const float* values = plane == result_plane::log_compressed ? env_logc(c) : env_lin(c);
        for (int iy = 0; iy < y_steps; ++iy) {
            float a = std::fabs(values[iy]);
            int level = 0;
            // A zero norm or a NaN gives level 0. With norm 20, a value of 5 gives 64, and 20
            // gives 256, which is capped to 255.
            if (norm != 0.0f && !std::isnan(a)) {
                a = std::min(a, norm);
                level = std::min(int(a * 256.0f / norm), 255);
            }
            grey.at<unsigned char>(iy, ix) = (unsigned char)level;
        }
    }

    const int c0 = iz * x_steps;
    const int c1 = c0 + x_steps - 1;
    const float depth = float(y_steps);
    const vec3f near_left = g.points[c0];
    const vec3f near_right = g.points[c1];
    const vec3f far_left = g.points[c0] + g.steps[c0] * depth;
    const vec3f far_right = g.points[c1] + g.steps[c1] * depth;
    const slice_view_shape shape = slice_view_of(*this, iz);
    const float pix = shape.pix;
    const int rows = shape.rows;
    const int cols = shape.cols;

    cv::Mat map_x(rows, cols, CV_32FC1);
    cv::Mat map_y(rows, cols, CV_32FC1);
    for (int i = 0; i < rows; ++i) {
        const float left = shape.left(i);
        const float width = shape.width(i);
        // Integer division picks one whole depth row below y_steps, so interpolation happens only
        // between neighbouring rays.
        const float source_row = float((y_steps * i) / rows);
        for (int j = 0; j < cols; ++j) {
            // Columns outside the fan map outside the grey image, and remap fills them with 0.
            // With left 75, width 50 and 64 rays, column 100 reads ray 32 and column 20 reads
            // -70.4.
            map_x.at<float>(i, j) = (float(j) - left) * float(x_steps) / width;
            map_y.at<float>(i, j) = source_row;
        }
    }
    cv::Mat fixed_xy, fixed_fraction;
    cv::convertMaps(map_x, map_y, fixed_xy, fixed_fraction, CV_16SC2, false);

    cv::Mat top_view, smooth;
    cv::remap(grey, top_view, fixed_xy, fixed_fraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    // Smoothing comes before colouring because averaged colours would not belong to the colour
    // scale.
    cv::blur(top_view, smooth, cv::Size(3, 3));
    cv::applyColorMap(smooth, dst, cv::COLORMAP_JET);

    const cv::Point nl = corner_pixel(near_left, far_left, near_left, pix);
    const cv::Point fl = corner_pixel(far_left, far_left, near_left, pix);
    const cv::Point fr = corner_pixel(far_right, far_left, near_left, pix);
    const cv::Point nr = corner_pixel(near_right, far_left, near_left, pix);
    const cv::Scalar green(0, 255, 0);
    cv::line(dst, nl, fl, green, 1, cv::LINE_AA, 0);
    cv::line(dst, fl, fr, green, 1, cv::LINE_AA, 0);
    cv::line(dst, fr, nr, green, 1, cv::LINE_AA, 0);
    cv::line(dst, nr, nl, green, 1, cv::LINE_AA, 0);
}
