// Where the 3D scene's outline and hand skeletons stand, apart from any
// viewer: the frustum's corners and edges, and the seven lines of a hand.
#pragma once

#include <array>
#include <vector>

#include "base/vec3.h"
#include "leap_record.h"
#include "scene/voxel_pass.h"

class frame_volume;
class point_grid;

// Near corners P1 ... P4 (rays 0, x_steps - 1, last, x_steps * (z_steps - 1)),
// then far corners Q1 ... Q4, `depth` steps further along the same rays.
using frustum_corners = std::array<vec3f, 8>;

// Array frame, mm. The grid must have rays (x_steps and z_steps above 0).
frustum_corners frustum_corners_of(const point_grid& grid, int depth);
// The same corners as grid indices (x index, depth index, z index).
frustum_corners frustum_corners_by_index(const point_grid& grid, int depth);

// Edge "l<n>" (n = 1 ... 12) runs from corner from to corner to.
struct frustum_edge {
    const char* id;
    int from;
    int to;
};
extern const std::array<frustum_edge, 12> frustum_edges;

// A stored tracker position (x, y, z) in the array frame: (x, -y, -z).
inline vec3f hand_point_in_array_frame(const float p[3]) { return {p[0], -p[1], -p[2]}; }

struct line_segment {
    vec3f from;
    vec3f to;
};

// Forearm (elbow-wrist), hand (wrist-palm), then palm to each of the five
// tips, thumb first; array frame.
using hand_skeleton = std::array<line_segment, 7>;
hand_skeleton hand_lines(const leap_hand_data_t& hand);

// Line ids in the order of hand_lines.
using hand_line_ids = std::array<const char*, 7>;
extern const hand_line_ids left_hand_ids;         // "lb1", "lb2", "lpf1" ... "lpf5"
extern const hand_line_ids right_hand_ids;        // "rb1", "rb2", "rpf1" ... "rpf5"
extern const hand_line_ids left_hand_index_ids;   // "lb1c", "lb2c", "lpf1c" ... "lpf5c"
extern const hand_line_ids right_hand_index_ids;  // the right hand keeps its ids: "rb1" ... "rpf5"

// The volume's env_logc rays, planes[c][iy] as the voxel passes read them.
std::vector<const float*> log_compressed_rays(const frame_volume& volume);

// Where the voxel passes put depth plane iy: corner rays 1, 2 and 4 at depth
// iy in the array frame, and (0, iy, 0), (x_steps - 1, iy, 0),
// (0, iy, z_steps - 1) in grid indices. The volume must have rays.
voxel_plane voxel_plane_of(const frame_volume& volume, int iy);
voxel_plane voxel_plane_by_index(const frame_volume& volume, int iy);
