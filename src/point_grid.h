// The beamforming volume: a fan of rays from the array's origin through a
// near plane at y = y_start, points spaced evenly in y along every ray, the
// round-trip delay of every point to every microphone, and the result planes.
#pragma once

#include <cstddef>
#include <vector>

#include "channel_tables.h"
#include "geometry.h"
#include "grid_config.h"
#include "vec3.h"

namespace cv {
class Mat;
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
    int y_steps = 0;  // points per ray; the frame loop may lower it, never raise it
    int z_steps = 0;  // rays along z

    // Strongest point of the last dmas_cf_env (grid indices) and its envelope.
    int max_x = 0;
    int max_y = 0;
    int max_z = 0;
    float max_value = 0.0f;
    float max_log = 0.0f;  // 20 ln(1 + max_value)

    std::vector<vec3f> points;  // per ray c: where it crosses the near plane, mm
    std::vector<vec3f> steps;   // per ray c: from one point of the ray to the next, mm

    float overlay_upscale = 1.0f;  // from overlay_calibration.yaml
    int overlay_offset = 0;        // from overlay_calibration.yaml

    // Depth the ray tables were allocated for (y_steps as init computed it);
    // y_steps never exceeds it.
    int ray_depth = 0;

    point_grid() = default;
    point_grid(const point_grid&) = delete;  // each worker owns its tables
    point_grid& operator=(const point_grid&) = delete;
    point_grid(point_grid&&) = default;
    point_grid& operator=(point_grid&&) = default;

    int ray_count() const { return x_steps * z_steps; }

    // Ray c's delays, [ray_depth x 32]: entry iy * 32 + k is point (c, iy),
    // microphone k, in samples at 192 kHz.
    int* delays(int c) { return delay_table.data() + std::size_t(c) * ray_depth * mic_count; }
    const int* delays(int c) const { return delay_table.data() + std::size_t(c) * ray_depth * mic_count; }
    // Ray c's linear and log-compressed envelopes, [ray_depth].
    float* env_lin(int c) { return env_lin_table.data() + std::size_t(c) * ray_depth; }
    const float* env_lin(int c) const { return env_lin_table.data() + std::size_t(c) * ray_depth; }
    float* env_logc(int c) { return env_logc_table.data() + std::size_t(c) * ray_depth; }
    const float* env_logc(int c) const { return env_logc_table.data() + std::size_t(c) * ray_depth; }

    // Point iy of ray c, mm.
    vec3f point(int c, int iy) const { return points[c] + steps[c] * float(iy); }

    // Builds the rays and the delay tables; prints the field of view and the
    // delay model. Ends the run (fatal_exit) on an unusable configuration.
    void init(mic_array& mics, speaker_array& speakers, gridConfig& config);

    // Beamforms one conditioned frame into env_lin / env_logc; sets the
    // strongest point and y_limit (the depth count every read stayed in range
    // for, never below 0). Returns max_log.
    float dmas_cf_env(const float_table& sqrt_tab, const float_table& abs_tab,
                      const float_table& sq_tab, int n_samples, int& y_limit);

    // Fractional grid indices (ix, iy, iz) of an array-frame position; no
    // rounding, no range check.
    void get_array_index(vec3f p, vec3f& idx) const;

    enum class result_plane { linear, log_compressed };  // env_lin or env_logc

    // Slice iz of a result plane as a colour top view (rows run away from the
    // array, columns from the far-left edge), values at or above norm at full
    // colour. dst is empty or y_steps x x_steps; it becomes the view.
    void get_hcut(cv::Mat& dst, int iz, result_plane plane, float norm) const;

private:
    std::vector<int> delay_table;       // rays x ray_depth x 32
    std::vector<float> env_lin_table;   // rays x ray_depth
    std::vector<float> env_logc_table;  // rays x ray_depth
};
