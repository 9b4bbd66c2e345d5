// The grid's outline and voxels in the 3D viewers.
#include <opencv2/core/utility.hpp>
#include <opencv2/viz.hpp>

#include "point_grid.h"
#include "scene_geometry.h"
#include "viz_conversions.h"
#include "voxel_pass.h"

namespace {

void draw_edges(cv::viz::Viz3d& window, const frustum_corners& corners)
{
    // Widgets are keyed by id, so drawing the outline again replaces the old edges instead of
    // adding more.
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
    voxel_pass(volume, maximum, threshold, plane_at, [&](const voxel& v) {
        window.showWidget(cv::format(id_pattern, v.number),
                          cv::viz::WCube(viz_point(v.low), viz_point(v.high), false,
                                         cv::viz::Color(v.blue, v.green, v.red)),
                          identity_pose);
    });
}

}  // namespace

// Copies of a Viz3d share one viewer, so passing the window by value still draws in the caller's.
void point_grid::draw_frustum(cv::viz::Viz3d window)
{
    if (ray_count() <= 0) return;  // a grid without rays has no outline
    draw_edges(window, frustum_corners_of(*this));
}

void point_grid::draw_frustum_cubic(cv::viz::Viz3d window)
{
    if (ray_count() <= 0) return;
    draw_edges(window, frustum_corners_by_index(*this));
}

void point_grid::draw_vcut(cv::viz::Viz3d& window, const float* const* planes, float maximum,
                           unsigned char threshold)
{
    // Without rays the corner numbers below could be negative and point() would index outside the
    // ray vectors.
    if (ray_count() <= 0) return;
    const int nx = x_steps, nz = z_steps;
    // Ray numbers as ray_index gives them: with 5 columns and 3 rows, the last column of row 0 is
    // ray 4 and the first ray of the last row is 10.
    const int last_column = nx - 1, first_of_last_row = nx * (nz - 1);
    draw_voxels(window, {nx, nz, y_steps, planes}, maximum, threshold,
                [&](int iy) {
                    // Three corners of the slice at depth iy, in mm; because the rays fan out, its
                    // size changes with depth.
                    return voxel_plane{point(0, iy), point(last_column, iy), point(first_of_last_row, iy)};
                },
                "Cube_%d");
}

void point_grid::draw_vcut_cubic(cv::viz::Viz3d& window, float maximum)
{
    if (ray_count() <= 0) return;
    // The volume receives only a pointer into this vector, so the vector has to stay alive until
    // draw_voxels returns.
    const std::vector<const float*> planes = log_compressed_rays(*this);
    const float last_column = float(x_steps - 1), last_row = float(z_steps - 1);
    // The threshold is fixed at 20 here, while draw_vcut takes it from its caller. The separate
    // "Cubes_" prefix keeps these boxes from replacing those of draw_vcut in a shared window.
    draw_voxels(window, {x_steps, z_steps, y_steps, planes.data()}, maximum, 20,
                [&](int iy) {
                    const float depth = float(iy);
                    // Corners in grid indices instead of mm, so every slice has the same size: 5
                    // columns by 3 rows always span 0 to 4 and 0 to 2.
                    return voxel_plane{{0.0f, depth, 0.0f}, {last_column, depth, 0.0f}, {0.0f, depth, last_row}};
                },
                "Cubes_%d");
}
