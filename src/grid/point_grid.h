// The beamforming volume: a fan of rays from the array's origin through a
// near plane at y = y_start, points spaced evenly in y along every ray, the
// round-trip delay of every point to every microphone, and the result planes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/vec3.h"
#include "beamform/beamform_kernels.h"
#include "beamform/exact_logf.h"
#include "grid/delay_table.h"
#include "grid/geometry.h"
#include "grid/grid_config.h"
#include "grid/zeroed_allocator.h"
#include "signal/channel_tables.h"

namespace cv {
class Mat;
namespace viz {
class Viz3d;
}
}  // namespace cv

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

    // The beamformer's instruction set: the widest this processor has; any
    // other available one gives the same results. echo_imager sets both from
    // checked_beamform_setting before the first frame.
    beamform_path path = best_beamform_path();
    bool vector_logf = vector_logf_matches_library();  // the vector kernels use their own logf

    point_grid() = default;
    point_grid(const point_grid&) = delete;  // each worker owns its tables
    point_grid& operator=(const point_grid&) = delete;
    point_grid(point_grid&&) = default;
    point_grid& operator=(point_grid&&) = default;

    int ray_count() const { return x_steps * z_steps; }

    // Bytes held by this grid alone (rays, result planes and the beamformer's
    // copy of a frame), as allocated by init.
    std::size_t table_bytes() const
    {
        return (points.size() + steps.size()) * sizeof(vec3f) +
               (env_lin_table.size() + env_logc_table.size()) * sizeof(float) + interleaved_bytes;
    }
    // Bytes of the delay table, which every grid of the same geometry shares.
    std::size_t shared_table_bytes() const { return shared_delays ? shared_delays->bytes() : 0; }

    // Ray c's delays, [ray_depth x 32]: entry iy * 32 + k is point (c, iy),
    // microphone k, in samples at 192 kHz (saturated to 16 bits).
    const std::int16_t* delays(int c) const { return shared_delays->ray(c); }
    int delay(int c, int iy, int k) const { return shared_delays->point(c, iy)[k]; }
    // Replaces point (c, iy)'s 32 delays (saturated to 16 bits); the grid
    // then has its own copy of the table.
    void set_point_delays(int c, int iy, const int* samples);
    // Ray c's linear and log-compressed envelopes, [ray_depth].
    float* env_lin(int c) { return env_lin_table.data() + std::size_t(c) * ray_depth; }
    const float* env_lin(int c) const { return env_lin_table.data() + std::size_t(c) * ray_depth; }
    float* env_logc(int c) { return env_logc_table.data() + std::size_t(c) * ray_depth; }
    const float* env_logc(int c) const { return env_logc_table.data() + std::size_t(c) * ray_depth; }

    // Point iy of ray c, mm.
    vec3f point(int c, int iy) const { return points[c] + steps[c] * float(iy); }

    // Builds the rays and the delay tables; prints the field of view and the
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
    // With `built` (the run's first grid, initialised from the same array
    // and configuration) the prints and checks are the same, but the delay
    // table and the overlay values are built's: neither the delays are
    // computed again nor the overlay file read again. A `built` of another
    // geometry, or with delays of its own (set_point_delays), is not shared.
    void init(mic_array& mics, speaker_array& speakers, gridConfig& config, const point_grid* built = nullptr);

    // Beamforms one conditioned frame (tables 32 x 2048; n_samples valid
    // samples per channel, clamped to 0 ... 2048) into env_lin / env_logc for
    // depths 0 ... y_steps - 1 (at most ray_depth), and sets the strongest
    // point (kept when no envelope exceeds 0). A point that reads a sample
    // outside 0 ... n_samples - 1 (a delay below 2, or above n_samples - 3)
    // gets E = 0 from its first such window on; no other point is affected.
    // Points are computed in any order; the results are those of the plain
    // point-by-point loop, bit for bit, on every instruction set.
    // y_limit becomes y_steps, or one less than the smallest depth at which a
    // read reached n_samples or beyond, never below 0 (a read before the
    // start of a channel zeroes its point but leaves y_limit alone).
    // Returns max_log. Allocates nothing (point_grid_beamform.cpp).
    float dmas_cf_env(const float_table& sqrt_tab, const float_table& abs_tab,
                      const float_table& sq_tab, int n_samples, int& y_limit);

    // dmas_cf_env in three steps, so that several threads can share one
    // frame: begin_frame takes the frame (the tables must stay unchanged
    // until end_frame); then every tile 0 ... tile_count() - 1 once, each by
    // one call of beamform_tiles on any thread (tiles of one call or of
    // concurrent calls must not overlap); then, after all of them, end_frame
    // sets y_limit and the strongest point and returns max_log. The results
    // are those of dmas_cf_env.
    void begin_frame(const float_table& sqrt_tab, const float_table& abs_tab, const float_table& sq_tab,
                     int n_samples);
    int tile_count() const;
    void beamform_tiles(int first_tile, int end_tile);
    float end_frame(int& y_limit);

    // Takes what `from` has just computed, so that `from` can go on with the
    // next frame while this grid is shown and exported: swaps the result
    // planes (allocating this grid's once, to their size) and copies the
    // configuration, rays, depth, strongest point and overlay values. This
    // grid then holds a frame's results but cannot beamform.
    void take_results(point_grid& from);

    // Fractional grid indices (ix, iy, iz) of an array-frame position; no
    // rounding, no range check.
    void get_array_index(vec3f p, vec3f& idx) const;

    enum class result_plane { linear, log_compressed };  // env_lin or env_logc

    // Slice iz of a result plane as a colour top view (rows run away from the
    // array, columns from the far-left edge), values at or above norm at full
    // colour. dst is empty or y_steps x x_steps; it becomes the view
    // (preview/slice_image.cpp).
    void get_hcut(cv::Mat& dst, int iz, result_plane plane, float norm) const;

    // 3D scene parts (scene/point_grid_draw.cpp); none clears the window.
    // The frustum's twelve white edges "l1" ... "l12", near face, far face
    // (y_steps steps beyond it), then the four rays: array frame, and grid
    // indices (x index, depth index, z index).
    void draw_frustum(cv::viz::Viz3d window);
    void draw_frustum_cubic(cv::viz::Viz3d window);
    // One JET-coloured box "Cube_<n>" per cell whose smoothed grey level
    // (256 |v| / maximum, 3 x 3 blur) exceeds threshold; planes[c][iy] is
    // indexed like env_logc. Array frame.
    void draw_vcut(cv::viz::Viz3d& window, const float* const* planes, float maximum,
                   unsigned char threshold);
    // The same pass over env_logc with threshold 20, "Cubes_<n>", grid indices.
    void draw_vcut_cubic(cv::viz::Viz3d& window, float maximum);

private:
    std::shared_ptr<delay_table> shared_delays;  // rays x ray_depth points; shared by the run's grids
    bool private_delays = false;  // shared_delays is this grid's own copy, shared with no other grid
    delay_key delays_key;         // what shared_delays was built from
    std::vector<float, zeroed_allocator<float>> env_lin_table;   // rays x ray_depth
    std::vector<float, zeroed_allocator<float>> env_logc_table;  // rays x ray_depth

    // dmas_cf_env's copy of the frame, 32 x frame_row floats interleaved
    // (beamform_kernels.h); allocated by init.
    struct free_memory {
        void operator()(float* p) const;
    };
    std::unique_ptr<float, free_memory> interleaved;
    std::size_t interleaved_bytes = 0;

    beamform_frame frame{};  // of begin_frame; no rays when there is nothing to compute
    // Per ray of the frame, set with its tile: the largest |env_lin| and the
    // depth limit its delays give (end_frame).
    std::vector<float> ray_largest;
    std::vector<int> ray_limit;
    void summarise_ray(int c);
};

// The grid configuration a grid was built from, as its file gives it.
gridConfig grid_config_of(const point_grid& grid);
