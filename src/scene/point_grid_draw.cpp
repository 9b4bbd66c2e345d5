// The grid's outline and a volume's voxels in the 3D viewers.
#include <opencv2/core/utility.hpp>
#include <opencv2/viz.hpp>

#include "grid/frame_volume.h"
#include "grid/point_grid.h"
#include "scene/scene_geometry.h"
#include "scene/viz_conversions.h"
#include "scene/voxel_pass.h"

namespace {

void draw_edges(cv::viz::Viz3d& window, const frustum_corners& corners)
{
    // Each edge has a fixed widget id, so drawing again in the same window replaces the old
    // outline instead of adding a second.
    for (const frustum_edge& edge : frustum_edges)
        window.showWidget(edge.id,
                          cv::viz::WLine(viz_point(corners[edge.from]), viz_point(corners[edge.to]),
                                         cv::viz::Color(255, 255, 255)),
                          identity_pose);
}

// Shows every voxel of the pass as a solid box under the id pattern.
void draw_voxels(cv::viz::Viz3d& window, const voxel_volume& volume, float maximum, uint8_t threshold,
                 const std::function<voxel_plane(int)>& plane_at, const char* id_pattern)
{
    // Each voxel's number is put into the id pattern, giving for example Cube_7 for number 7. The
    // false asks for a solid box rather than a wire frame, and the colour is passed in viz's order
    // of blue, green, red.
    voxel_pass(volume, maximum, threshold, plane_at, [&](const voxel& v) {
        window.showWidget(cv::format(id_pattern, v.number),
                          cv::viz::WCube(viz_point(v.low), viz_point(v.high), false,
                                         cv::viz::Color(v.blue, v.green, v.red)),
                          identity_pose);
    });
}

}  // namespace

// The window comes by value, but copies of a Viz3d share one underlying viewer, so the lines
// appear in the caller's window.
void point_grid::draw_frustum(cv::viz::Viz3d window, int depth) const
{
    if (ray_count() <= 0) return;  // a grid without rays has no outline
    draw_edges(window, frustum_corners_of(*this, depth));
}

void point_grid::draw_frustum_cubic(cv::viz::Viz3d window, int depth) const
{
    if (ray_count() <= 0) return;
    // Same edges and widget ids as draw_frustum, with corners placed by grid index. In one window
    // the two outlines would therefore replace each other.
    draw_edges(window, frustum_corners_by_index(*this, depth));
}

void frame_volume::draw_frustum(cv::viz::Viz3d window) const { grid().draw_frustum(window, y_steps); }

void frame_volume::draw_frustum_cubic(cv::viz::Viz3d window) const { grid().draw_frustum_cubic(window, y_steps); }

// The caller supplies the planes and the threshold, while this volume supplies the step counts
// and, through voxel_plane_of, the plane for each depth index.
void frame_volume::draw_vcut(cv::viz::Viz3d& window, const float* const* planes, float maximum,
                             unsigned char threshold) const
{
    if (ray_count() <= 0) return;
    draw_voxels(window, {x_steps, z_steps, y_steps, planes}, maximum, threshold,
                [this](int iy) { return voxel_plane_of(*this, iy); }, "Cube_%d");
}

void frame_volume::draw_vcut_cubic(cv::viz::Viz3d& window, float maximum) const
{
    if (ray_count() <= 0) return;
    // The vector is kept in a local because the voxel pass reads its pointers through
    // planes.data() until drawing ends.
    const std::vector<const float*> planes = log_compressed_rays(*this);
    // The threshold is fixed at 20 here. The prefix Cubes_ differs from draw_vcut's Cube_, so
    // voxels of both kinds can stand in one window without replacing each other.
    draw_voxels(window, {x_steps, z_steps, y_steps, planes.data()}, maximum, 20,
                [this](int iy) { return voxel_plane_by_index(*this, iy); }, "Cubes_%d");
}
