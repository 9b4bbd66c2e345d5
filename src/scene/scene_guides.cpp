/*
 * Annotates a scene that has already been composed, in either array millimetres or grid indices.
 * The frame kind selects positions, text sizes and wording, while the volume supplies the peak and
 * the conversion of palms to indices. The legend and the peak box ask the same helper for the
 * strongest point, so they appear or stay away together. Guides must be added after composing,
 * since composing clears the window.
 */
#include "scene/scene_guides.h"

#include <cmath>
#include <cstdio>

#include <opencv2/viz.hpp>

#include "grid/geometry.h"
#include "grid/frame_volume.h"
#include "scene/viz_conversions.h"

namespace {

const cv::viz::Color left_colour(255, 255, 255);  // as on the preview: white left, magenta right
const cv::viz::Color right_colour(255, 0, 255);
const cv::viz::Color peak_colour(0, 255, 255);    // yellow: no JET voxel is that pale

// The pattern must consume exactly one double. Results longer than 95 characters are cut off by
// snprintf rather than overrunning the buffer.
std::string format(const char* pattern, double value)
{
    char text[96];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// The grid's strongest point in the window's frame; false when it lies
// beyond the grid's present depth.
bool strongest_point(const frame_volume& volume, scene_frame frame, cv::Point3d& at, float& value)
{
    // On false, at and value are left untouched, so callers may use them only after true. Only
    // max_y is range-checked here; max_x and max_z must already lie within the grid.
    if (volume.x_steps < 1 || volume.z_steps < 1 || volume.max_y < 0 || volume.max_y >= volume.ray_depth) return false;
    const int ray = ray_index(volume.max_x, volume.max_z, volume.x_steps);
    // Read from the log-compressed data, so the number compares directly with the full value
    // printed in the legend.
    value = volume.env_logc(ray)[volume.max_y];
    at = frame == scene_frame::array ? viz_point(volume.grid().point(ray, volume.max_y))
                                     : cv::Point3d(volume.max_x, volume.max_y, volume.max_z);
    return true;
}

void add_hand(cv::viz::Viz3d& window, scene_frame frame, const frame_volume& volume, const leap_hand_data_t& hand,
              const char* name, const cv::viz::Color& colour)
{
    // A record with id 0 counts as no hand and adds no widgets.
    if (hand.id == 0) return;
    vec3f palm = tracker_to_array(hand.palm);
    // These sizes are millimetres; the grid-index branch replaces them with sizes in cells. In
    // both, the lift exceeds the radius, so the name starts above the ball.
    double radius = 15.0, lift = 26.0, text_scale = 18.0;
    if (frame == scene_frame::grid_index) {
        vec3f index;
        volume.grid().get_array_index(palm, index);
        palm = index;
        radius = 1.5;
        lift = 3.0;
        text_scale = 1.5;
    }
    // Tested after the index conversion, so it catches a bad palm position as well as a conversion
    // without a finite result.
    if (!std::isfinite(palm.x) || !std::isfinite(palm.y) || !std::isfinite(palm.z)) return;
    const cv::Point3d at = viz_point(palm);
    const std::string id = std::string("guide ") + name;
    window.showWidget(id + " palm", cv::viz::WSphere(at, radius, 12, colour), identity_pose);
    window.showWidget(id + " name", cv::viz::WText3D(name, at + cv::Point3d(0, 0, lift), text_scale, true, colour),
                      identity_pose);
}

}  // namespace

std::string scene_legend(scene_frame frame, const frame_volume& volume, float norm_max)
{
    // Must stay the same formula as log_maximum in scene.cpp, or the legend would state a
    // different scale from the one the voxels use. A norm_max of 999 prints 138.2.
    const double full = 20.0 * std::log(double(norm_max) + 1.0);
    std::string text = frame == scene_frame::array ? "Array frame, mm: x red, y green, z blue, 100 mm to the balls\n"
                                                   : "Grid indices: x, depth, z in cells, 100 to the balls\n";
    // The 20 in this text is a literal, so it has to be edited along with voxel_threshold. Two
    // calls are joined because format takes a single value.
    text += format("Voxels above 20/255 of 20 ln(1+e) = %.1f", full) + format(" (norm_max %.0f)\n", double(norm_max));
    text += "  in JET colours: blue weak, green, red strong\n";
    cv::Point3d at;
    float value = 0.0f;
    if (strongest_point(volume, frame, at, value)) text += format("Yellow box: strongest point, %.1f\n", double(value));
    text += "Hands: white sticks, palm ball white left, magenta right\n";
    text += "Drag: turn, wheel: zoom, r: reset view, q or e: go on";
    return text;
}

void add_scene_guides(cv::viz::Viz3d& window, scene_frame frame, const frame_volume& volume,
                      const leap_frame_data_t* hands, float norm_max)
{
    const bool mm = frame == scene_frame::array;
    const double text_scale = mm ? 14.0 : 4.0;
    // The axis ball is centred at 100 with radius 10, so a label at 112 begins just beyond it. The
    // true flag keeps the text facing the camera.
    window.showWidget("guide x", cv::viz::WText3D(mm ? "x 100 mm" : "x 100", {112, 0, 0}, text_scale, true,
                                                  cv::viz::Color(0, 0, 255)), identity_pose);
    window.showWidget("guide y", cv::viz::WText3D(mm ? "y 100 mm" : "depth 100", {0, 112, 0}, text_scale, true,
                                                  cv::viz::Color(0, 255, 0)), identity_pose);
    window.showWidget("guide z", cv::viz::WText3D(mm ? "z 100 mm" : "z 100", {0, 0, 112}, text_scale, true,
                                                  cv::viz::Color(255, 0, 0)), identity_pose);

    cv::Point3d peak;
    float value = 0.0f;
    if (strongest_point(volume, frame, peak, value)) {
        const double half = mm ? 20.0 : 3.0;
        const cv::Point3d corner(half, half, half);
        // The true flag draws only the box's edges, so the voxels inside remain visible. It
        // measures 40 mm a side, or 6 cells in grid indices.
        cv::viz::WCube box(peak - corner, peak + corner, true, peak_colour);
        box.setRenderingProperty(cv::viz::LINE_WIDTH, 3.0);
        window.showWidget("guide peak", box, identity_pose);
        window.showWidget("guide peak value",
                          cv::viz::WText3D(format("%.1f", double(value)), peak + cv::Point3d(0, 0, 1.6 * half),
                                           mm ? 16.0 : 2.0, true, peak_colour),
                          identity_pose);
    }
    if (hands) {
        add_hand(window, frame, volume, hands->left, "left", left_colour);
        add_hand(window, frame, volume, hands->right, "right", right_colour);
    }
    // WText is a flat overlay placed in window pixels, so the legend stays put while the user
    // turns or zooms the scene.
    window.showWidget("guide legend", cv::viz::WText(scene_legend(frame, volume, norm_max), cv::Point(8, 8), 13,
                                                     cv::viz::Color(230, 230, 230)), identity_pose);
}
