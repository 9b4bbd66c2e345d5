// One frame's beamformed volume: the linear and log-compressed envelopes of
// every point of a grid (ray-major, as the grid numbers them), the frame's
// strongest point, and the depth limit of the run that imaged it. The
// beamformer (beamform_workspace) writes it; the preview, the 3D scene and
// the dataset export read it. It keeps its grid alive.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "grid/point_grid.h"
#include "grid/zeroed_allocator.h"

namespace cv {
class Mat;
namespace viz {
class Viz3d;
}
}  // namespace cv

class frame_volume {
public:
    int x_steps = 0;
    // Depths imaged, shown and exported: the grid's y_steps, or fewer once
    // the run found that its frames' samples run out sooner (the depth cut,
    // run/frame_shape.h). The beamformer computes depths 0 ... y_steps - 1.
    int y_steps = 0;
    int z_steps = 0;
    int ray_depth = 0;  // the grid's y_steps: entries per ray of the planes

    // Strongest point of the last frame (grid indices) and its envelope.
    int max_x = 0;
    int max_y = 0;
    int max_z = 0;
    float max_value = 0.0f;
    float max_log = 0.0f;  // 20 ln(1 + max_value)

    // Zeroed planes for every point of `grid`, its full depth; throws
    // fatal_exit 1 ("point_grid : Out of memory!") when they cannot be
    // allocated.
    explicit frame_volume(std::shared_ptr<const point_grid> grid);
    frame_volume(const frame_volume&) = delete;
    frame_volume& operator=(const frame_volume&) = delete;
    frame_volume(frame_volume&&) = default;
    frame_volume& operator=(frame_volume&&) = default;

    const point_grid& grid() const { return *grid_; }
    const std::shared_ptr<const point_grid>& shared_grid() const { return grid_; }
    int ray_count() const { return x_steps * z_steps; }
    bool use_log() const { return grid_->use_log; }

    // Bytes of the planes.
    std::size_t table_bytes() const { return (env_lin_table.size() + env_logc_table.size()) * sizeof(float); }

    // Ray c's linear and log-compressed envelopes, [ray_depth].
    float* env_lin(int c) { return env_lin_table.data() + std::size_t(c) * ray_depth; }
    const float* env_lin(int c) const { return env_lin_table.data() + std::size_t(c) * ray_depth; }
    float* env_logc(int c) { return env_logc_table.data() + std::size_t(c) * ray_depth; }
    const float* env_logc(int c) const { return env_logc_table.data() + std::size_t(c) * ray_depth; }
    float* env_lin_data() { return env_lin_table.data(); }
    float* env_logc_data() { return env_logc_table.data(); }

    enum class result_plane { linear, log_compressed };  // env_lin or env_logc

    // Slice iz of a plane as a colour top view (rows run away from the
    // array, columns from the far-left edge), values at or above norm at full
    // colour. dst is empty or y_steps x x_steps; it becomes the view
    // (preview/slice_image.cpp).
    void get_hcut(cv::Mat& dst, int iz, result_plane plane, float norm) const;

    // 3D scene parts (scene/point_grid_draw.cpp); none clears the window.
    // The grid's frustum to this volume's depth (point_grid::draw_frustum).
    void draw_frustum(cv::viz::Viz3d window) const;
    void draw_frustum_cubic(cv::viz::Viz3d window) const;
    // One JET-coloured box "Cube_<n>" per cell whose smoothed grey level
    // (256 |v| / maximum, 3 x 3 blur) exceeds threshold; planes[c][iy] is
    // indexed like env_logc. Array frame.
    void draw_vcut(cv::viz::Viz3d& window, const float* const* planes, float maximum,
                   unsigned char threshold) const;
    // The same pass over env_logc with threshold 20, "Cubes_<n>", grid indices.
    void draw_vcut_cubic(cv::viz::Viz3d& window, float maximum) const;

private:
    std::shared_ptr<const point_grid> grid_;
    std::vector<float, zeroed_allocator<float>> env_lin_table;   // rays x ray_depth
    std::vector<float, zeroed_allocator<float>> env_logc_table;  // rays x ray_depth
};
