// The beamforming grid's configuration file: eight numbers, one per line,
// each optionally followed by a '#' comment.
#pragma once

#include <string>

// The grids the imager can build, show and export. fromFile refuses others
// (status 2) with a message naming the limit.
constexpr float grid_min_step_mm = 0.01f;         // |xz_step|, |y_step| and |y_start| at least
constexpr float grid_max_length_mm = 100000.0f;   // every configured length at most (100 m)
constexpr int grid_min_rays = 3;                  // x_steps and z_steps at least (|x_min| >= xz_step / 2)
constexpr int grid_max_rays = 1001;               // x_steps and z_steps at most
constexpr int grid_max_depths = 4096;             // y_steps from 1 to this
constexpr long long grid_max_points = 1LL << 23;  // x_steps * y_steps * z_steps (8,388,608: ~1.1 GiB per worker)
constexpr float grid_max_far_mm = 1.0e7f;         // |x|, |y|, |z| of the far corners at most (10 km)
constexpr long long grid_max_slice_pixels = 1LL << 22;  // preview slice image, rows * columns
constexpr int grid_max_slice_side = 32766;              // its columns and rows (OpenCV's remap: below SHRT_MAX)

class gridConfig {
public:
    int distance_type = 0;  // 0 point-to-point, 1 point-to-plane delays
    bool use_log = false;   // preview shows the log-compressed plane
    float x_min = 0.0f;     // mm; x of the first ray column on the near plane
    float z_min = 0.0f;     // mm; z of the first ray row on the near plane
    float xz_step = 0.0f;   // mm; ray spacing on the near plane, x and z
    float y_start = 0.0f;   // mm; y of the near plane
    float y_range = 0.0f;   // mm; depth of the volume along y
    float y_step = 0.0f;    // mm; depth increment per step

    // Reads the file; a file that cannot be opened or whose numbers cannot be
    // read ends the run (fatal_exit 11), a grid outside the limits above
    // (fatal_exit 2), after a message on standard output.
    void fromFile(const char* path);

    // Empty when the grid lies within the limits above; otherwise what is
    // wrong with it. Counts follow point_grid::init, the slice image
    // point_grid::get_hcut (at full and at lowered depths).
    std::string limit_violation() const;
};

// The configuration as a grid configuration file that fromFile reads back to
// the same values: eight lines in the file's order, each number (floats with
// nine significant digits) followed by a '#' comment naming its field.
std::string grid_file_text(const gridConfig& config);
