/*
 * Computes the positions that the 3D scene draws, without touching a viewer. Rays are numbered ix
 * + iz * x_steps, and the frustum corners and voxel planes pick their corner rays by that rule.
 * Each shape comes in the array frame, and the frustum and planes also in grid indices. The id
 * tables pair by position with the arrays computed here, so their orders must change together.
 */
#include "scene/scene_geometry.h"

#include <algorithm>

#include "grid/frame_volume.h"
#include "grid/point_grid.h"

const std::array<frustum_edge, 12> frustum_edges{{
    {"l1", 0, 1}, {"l2", 1, 2}, {"l3", 2, 3}, {"l4", 3, 0},     // near face
    {"l5", 4, 5}, {"l6", 5, 6}, {"l7", 6, 7}, {"l8", 7, 4},     // far face
    {"l9", 0, 4}, {"l10", 1, 5}, {"l11", 2, 6}, {"l12", 3, 7},  // along the corner rays
}};

const hand_line_ids left_hand_ids{"lb1", "lb2", "lpf1", "lpf2", "lpf3", "lpf4", "lpf5"};
const hand_line_ids right_hand_ids{"rb1", "rb2", "rpf1", "rpf2", "rpf3", "rpf4", "rpf5"};
const hand_line_ids left_hand_index_ids{"lb1c", "lb2c", "lpf1c", "lpf2c", "lpf3c", "lpf4c", "lpf5c"};
// Widget ids need to be unique only within one window, so both viewers can use the same names.
const hand_line_ids right_hand_index_ids = right_hand_ids;

frustum_corners frustum_corners_of(const point_grid& grid, int depth)
{
    const int nx = grid.x_steps;
    const int nz = grid.z_steps;
    // The corners run round the face, so consecutive ones share an edge as frustum_edges expects.
    // With 4 columns and 3 rows the rays are 0, 3, 11 and 8.
    const std::array<int, 4> corner_rays{0, nx - 1, nx * nz - 1, nx * (nz - 1)};
    frustum_corners corners;
    for (int i = 0; i < 4; ++i) {
        const int c = corner_rays[i];
        corners[i] = grid.points[c];
        corners[i + 4] = grid.points[c] + grid.steps[c] * float(depth);
    }
    return corners;
}

frustum_corners frustum_corners_by_index(const point_grid& grid, int depth)
{
    frustum_corners corners = frustum_corners_of(grid, depth);
    // The same vector is source and target, so get_array_index must take in the whole point before
    // it writes.
    for (vec3f& corner : corners) grid.get_array_index(corner, corner);
    return corners;
}

hand_skeleton hand_lines(const leap_hand_data_t& hand)
{
    const vec3f elbow = hand_point_in_array_frame(hand.elbow);
    const vec3f wrist = hand_point_in_array_frame(hand.wrist);
    const vec3f palm = hand_point_in_array_frame(hand.palm);
    hand_skeleton lines;
    lines[0] = {elbow, wrist};
    lines[1] = {wrist, palm};
    for (int tip = 0; tip < 5; ++tip) lines[2 + tip] = {palm, hand_point_in_array_frame(hand.tips[tip])};
    return lines;
}

std::vector<const float*> log_compressed_rays(const frame_volume& volume)
{
    // A negative count converted to size_t would become a huge size, so it is clamped to an empty
    // vector.
    std::vector<const float*> rays(std::size_t(std::max(volume.ray_count(), 0)));
    for (std::size_t c = 0; c < rays.size(); ++c) rays[c] = volume.env_logc(int(c));
    return rays;
}

voxel_plane voxel_plane_of(const frame_volume& volume, int iy)
{
    const int nx = volume.x_steps, nz = volume.z_steps;
    return {volume.grid().point(0, iy), volume.grid().point(nx - 1, iy), volume.grid().point(nx * (nz - 1), iy)};
}

voxel_plane voxel_plane_by_index(const frame_volume& volume, int iy)
{
    const float depth = float(iy);
    // The corners lie x_steps - 1 and z_steps - 1 apart, so voxel_pass derives a step of exactly 1
    // per cell: 5 columns span 4 over 4 gaps.
    return {{0.0f, depth, 0.0f}, {float(volume.x_steps - 1), depth, 0.0f}, {0.0f, depth, float(volume.z_steps - 1)}};
}
