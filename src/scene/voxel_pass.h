// The voxel pass of the 3D scene, apart from any viewer: every depth plane of
// a volume becomes a grey image (256 |v| / maximum), smoothed with a 3 x 3
// box blur and coloured with the JET map; every cell whose smoothed grey
// level exceeds the threshold becomes one box.
#pragma once

#include <cstdint>
#include <functional>

#include "base/vec3.h"

// Where depth plane k lies in the viewer's frame: the cell (0, 0) at c0,
// (x_steps - 1, 0) at cx, (0, z_steps - 1) at cz.
struct voxel_plane {
    vec3f c0;
    vec3f cx;
    vec3f cz;
};

struct voxel {
    int number;         // counts the pass's voxels from 0, over all planes
    int ix, iz, iy;     // the cell: column, row, depth plane
    vec3f low, high;    // opposite corners of the box
    uint8_t grey;       // smoothed grey level, above the threshold
    uint8_t blue, green, red;  // its JET colour
};

struct voxel_volume {
    int x_steps = 0;  // columns
    int z_steps = 0;  // rows
    int y_steps = 0;  // depth planes used
    const float* const* planes = nullptr;  // planes[ix + iz * x_steps][iy]
};

// Calls `emit` for every voxel, plane by plane, within a plane column by
// column (ix outer, iz inner). A box is centred on its cell, half a column
// step wide in x and z and an eighth of one deep in y. Nothing is emitted
// when maximum is not above 0. The working images are allocated once.
void voxel_pass(const voxel_volume& volume, float maximum, uint8_t threshold,
                const std::function<voxel_plane(int iy)>& plane_at,
                const std::function<void(const voxel&)>& emit);
