// The beamforming grid: a fan of rays from the array's origin through a near
// plane at y = y_start, points spaced evenly in y along every ray, and the
// round-trip delay of every point to every microphone. Built once per run by
// init and then only read: the run's workers share it (through a
// std::shared_ptr<const point_grid>), each with its own beamform_workspace
// (grid/beamform_workspace.h) writing frame_volume results
// (grid/frame_volume.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/vec3.h"
#include "grid/delay_table.h"
#include "grid/geometry.h"
#include "grid/grid_config.h"

namespace cv::viz {
class Viz3d;
}

// Ray number of column ix and row iz.
inline int ray_index(int ix, int iz, int x_steps) { return ix + iz * x_steps; }

class point_grid {
public:
    // Configuration, copied from gridConfig by init (these are the values
    // before init).
    int distance_type = 0;
    bool use_log = true;
    float x_min = -130.0f;   // mm
    float z_min = -130.0f;   // mm
    float xz_step = 5.0f;    // mm
    float y_start = -100.0f; // mm
    float y_range = 600.0f;  // mm
    float y_step = 4.0f;     // mm

    int x_steps = 0;  // rays along x
    int y_steps = 0;  // points per ray; a run that cuts its depth keeps that in its volumes
    int z_steps = 0;  // rays along z

    std::vector<vec3f> points;  // per ray c: where it crosses the near plane, mm
    std::vector<vec3f> steps;   // per ray c: from one point of the ray to the next, mm

    float overlay_upscale = 1.0f;  // from overlay_calibration.yaml
    int overlay_offset = 0;        // from overlay_calibration.yaml

    point_grid() = default;
    point_grid(const point_grid&) = delete;  // the tables are large: share the grid instead
    point_grid& operator=(const point_grid&) = delete;
    point_grid(point_grid&&) = default;
    point_grid& operator=(point_grid&&) = default;

    int ray_count() const { return x_steps * z_steps; }

    // Bytes of the rays and of the delay table, as allocated by init.
    std::size_t table_bytes() const { return (points.size() + steps.size()) * sizeof(vec3f) + delays_.bytes(); }

    // The delays, [rays x y_steps x 32]: ray c's at delays(c), entry iy * 32
    // + k is point (c, iy), microphone k, in samples at 192 kHz (saturated to
    // 16 bits).
    const delay_table& delay_tables() const { return delays_; }
    const std::int16_t* delays(int c) const { return delays_.ray(c); }
    int delay(int c, int iy, int k) const { return delays_.point(c, iy)[k]; }
    // Replaces point (c, iy)'s 32 delays (saturated to 16 bits); before the
    // grid is shared.
    void set_point_delays(int c, int iy, const int* samples) { delays_.set_point(c, iy, samples); }

    // Point iy of ray c, mm.
    vec3f point(int c, int iy) const { return points[c] + steps[c] * float(iy); }

    // Builds the rays and the delay table; prints the field of view and the
    // delay model; reads overlay_calibration.yaml from the working directory.
    // Ends the run (fatal_exit, message first) on an unusable configuration:
    //   2    xz_step, y_step or y_start zero or not finite, or x_min, z_min or
    //        y_range not finite ("point_grid: ERROR: <field> must be ...");
    //   2    the rays cannot be allocated: x_steps or z_steps negative, or
    //        too many rays for an int ("point_grid : Out of memory!" on stderr);
    //   111  distance_type other than 0 or 1 (checked after the rays);
    //   1    the ray tables cannot be allocated: y_steps negative, or a size
    //        beyond an int or beyond memory ("point_grid : Out of memory!");
    //   12   overlay_calibration.yaml exists but is not a well-formed file
    //        storage, or its offset lies beyond an int (overlay_calibration.h).
    // A path too long for an int delay is stored as INT_MAX (never in range),
    // saturated to 16 bits in the table.
    // Delays of microphones from num_mics on (32 normally) stay 0.
    void init(mic_array& mics, speaker_array& speakers, gridConfig& config);

    // The two lines init prints (field of view, delay model) for a grid it
    // built: what each further worker of a run prints as it takes the run's
    // grid.
    void print_set_up() const;

    // Fractional grid indices (ix, iy, iz) of an array-frame position; no
    // rounding, no range check.
    void get_array_index(vec3f p, vec3f& idx) const;

    // The frustum's twelve white edges "l1" ... "l12" in a 3D viewer (none
    // clears the window): near face, far face `depth` steps beyond it, then
    // the four rays; in the array frame, or in grid indices (x index, depth
    // index, z index) (scene/point_grid_draw.cpp).
    void draw_frustum(cv::viz::Viz3d window, int depth) const;
    void draw_frustum_cubic(cv::viz::Viz3d window, int depth) const;

private:
    delay_table delays_;  // rays x y_steps points
};

// The grid configuration a grid was built from, as its file gives it.
gridConfig grid_config_of(const point_grid& grid);
