/*
 * Builds the contents of a 3D viewer window for one frame and, in the draw functions, hands
 * control to the viewer's event loop. Two private composers do the work, one in array coordinates
 * and one in grid indices, and both start from the same cleared window with axes. The public
 * overloads differ only in whether they pass a hand record or nullptr. Composing returns at once,
 * so a caller can still add widgets before it spins the window.
 */
#include "scene/scene.h"

#include <cmath>

#include <opencv2/viz.hpp>

#include "export/leap_frame_data.h"
#include "grid/geometry.h"
#include "grid/frame_volume.h"
#include "scene/scene_geometry.h"
#include "scene/viz_conversions.h"

namespace {

// voxel_pass keeps a cell only above this level, so 20 is dropped and 21 kept. With norm_max 999
// the full value is 20 ln(1000) = 138.2, and an evenly filled neighbourhood needs about 138.2 * 21
// / 256 = 11.3 to show.
constexpr unsigned char voxel_threshold = 20;  // grey level a smoothed cell must exceed

// The voxels' full-colour value: norm_max log-compressed like env_logc.
float log_maximum(float norm_max) { return 20.0f * std::log(norm_max + 1.0f); }

// Cleared window, axes and their markers at 100 units.
void start_scene(cv::viz::Viz3d& window)
{
    // This has to come first, because it removes everything shown so far. Without it, widgets
    // whose ids the new frame does not reuse, such as higher-numbered voxels, would stay on
    // screen.
    window.removeAllWidgets();
    window.showWidget("Coordinate Widget", cv::viz::WCoordinateSystem(100.0), identity_pose);
    // Viz colours are given as blue, green, red, so (0, 0, 255) is the red ball of the x axis.
    window.showWidget("x_plus", cv::viz::WSphere(cv::Point3d(100, 0, 0), 10.0, 10, cv::viz::Color(0, 0, 255)),
                      identity_pose);
    window.showWidget("y_plus", cv::viz::WSphere(cv::Point3d(0, 100, 0), 10.0, 10, cv::viz::Color(0, 255, 0)),
                      identity_pose);
    window.showWidget("z_plus", cv::viz::WSphere(cv::Point3d(0, 0, 100), 10.0, 10, cv::viz::Color(255, 0, 0)),
                      identity_pose);
}

void compose_array_frame(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
                         leap_frame_data* hands, float norm_max)
{
    start_scene(window);
    mics.draw(window);
    speakers.draw(window);
    volume.draw_frustum(window);
    // The vector holds one borrowed pointer per ray and no samples, so the volume must stay alive
    // and unchanged while it is in use.
    const std::vector<const float*> planes = log_compressed_rays(volume);
    volume.draw_vcut(window, planes.data(), log_maximum(norm_max), voxel_threshold);
    if (hands) hands->draw(window);
}

void compose_grid_index_frame(cv::viz::Viz3d& window, const frame_volume& volume, leap_frame_data* hands,
                              float norm_max)
{
    start_scene(window);
    volume.draw_frustum_cubic(window);
    volume.draw_vcut_cubic(window, log_maximum(norm_max));
    if (hands) hands->draw_cubic(window, volume);
}

}  // namespace

void compose_all(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
                 leap_frame_data& hands, float norm_max)
{
    compose_array_frame(window, mics, speakers, volume, &hands, norm_max);
}

void compose_all(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
                 float norm_max)
{
    compose_array_frame(window, mics, speakers, volume, nullptr, norm_max);
}

// The microphones and speakers are accepted but unused, which keeps the signature interchangeable
// with compose_all.
void compose_all_cubic(cv::viz::Viz3d& window, mic_array&, speaker_array&, const frame_volume& volume,
                       leap_frame_data& hands, float norm_max)
{
    compose_grid_index_frame(window, volume, &hands, norm_max);
}

void compose_all_cubic(cv::viz::Viz3d& window, mic_array&, speaker_array&, const frame_volume& volume, float norm_max)
{
    compose_grid_index_frame(window, volume, nullptr, norm_max);
}

void draw_all(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
              leap_frame_data& hands, float norm_max)
{
    compose_all(window, mics, speakers, volume, hands, norm_max);
    // spin blocks, so the scene must be complete before this call.
    window.spin();
}

void draw_all(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
              float norm_max)
{
    compose_all(window, mics, speakers, volume, norm_max);
    window.spin();
}

void draw_all_cubic(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
                    leap_frame_data& hands, float norm_max)
{
    compose_all_cubic(window, mics, speakers, volume, hands, norm_max);
    window.spin();
}

void draw_all_cubic(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
                    float norm_max)
{
    compose_all_cubic(window, mics, speakers, volume, norm_max);
    window.spin();
}

void compose_start_up_view(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers,
                           const point_grid& grid)
{
    mics.draw(window);
    speakers.draw(window);
    // There is no frame volume yet to supply a depth, so the grid's full y_steps is passed.
    grid.draw_frustum(window, grid.y_steps);
}
