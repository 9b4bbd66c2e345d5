// One worker's beamformer: its copy of a frame (interleaved for the
// kernels), the frame's tiles and per-ray summaries, over the run's shared
// grid. Each frame goes into a frame_volume of that grid.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "beamform/beamform_kernels.h"
#include "beamform/exact_logf.h"
#include "grid/frame_volume.h"
#include "grid/point_grid.h"
#include "signal/channel_tables.h"

class beamform_workspace {
public:
    // The beamformer's instruction set: the widest this processor has; any
    // other available one gives the same results. echo_imager sets both from
    // checked_beamform_setting before the first frame.
    beamform_path path = best_beamform_path();
    bool vector_logf = vector_logf_matches_library();  // the vector kernels use their own logf

    // Allocates the frame copy and the per-ray summaries; throws fatal_exit
    // 1 ("point_grid : Out of memory!") when they cannot be allocated.
    explicit beamform_workspace(std::shared_ptr<const point_grid> grid);
    beamform_workspace(const beamform_workspace&) = delete;
    beamform_workspace& operator=(const beamform_workspace&) = delete;
    beamform_workspace(beamform_workspace&&) = default;
    beamform_workspace& operator=(beamform_workspace&&) = default;

    const point_grid& grid() const { return *grid_; }

    // Bytes of this worker alone: the frame copy and the per-ray summaries.
    std::size_t table_bytes() const
    {
        return interleaved_bytes + ray_largest.size() * sizeof(float) + ray_limit.size() * sizeof(int);
    }

    // Beamforms one conditioned frame (tables 32 x 2048; n_samples valid
    // samples per channel, clamped to 0 ... 2048) into `out`'s env_lin /
    // env_logc for depths 0 ... out.y_steps - 1 (at most its ray_depth), and
    // sets out's strongest point (kept when no envelope exceeds 0). `out`
    // must be a volume of this workspace's grid. A point that reads a sample
    // outside 0 ... n_samples - 1 (a delay below 2, or above n_samples - 3)
    // gets E = 0 from its first such window on; no other point is affected.
    // Points are computed in any order; the results are those of the plain
    // point-by-point loop, bit for bit, on every instruction set.
    // y_limit becomes out.y_steps, or one less than the smallest depth at
    // which a read reached n_samples or beyond, never below 0 (a read before
    // the start of a channel zeroes its point but leaves y_limit alone).
    // Returns out.max_log. Allocates nothing (grid/beamform_workspace.cpp).
    float dmas_cf_env(const float_table& sqrt_tab, const float_table& abs_tab, const float_table& sq_tab,
                      int n_samples, frame_volume& out, int& y_limit);

    // dmas_cf_env in three steps, so that several threads can share one
    // frame: begin_frame takes the frame (the tables and `out` must stay
    // unchanged until end_frame); then every tile 0 ... tile_count() - 1
    // once, each by one call of beamform_tiles on any thread (tiles of one
    // call or of concurrent calls must not overlap); then, after all of them,
    // end_frame sets y_limit and out's strongest point and returns its
    // max_log. The results are those of dmas_cf_env.
    void begin_frame(const float_table& sqrt_tab, const float_table& abs_tab, const float_table& sq_tab,
                     int n_samples, frame_volume& out);
    int tile_count() const;
    void beamform_tiles(int first_tile, int end_tile);
    float end_frame(int& y_limit);

private:
    std::shared_ptr<const point_grid> grid_;
    // The copy of the frame, 32 x frame_row floats interleaved
    // (beamform_kernels.h).
    struct free_memory {
        void operator()(float* p) const;
    };
    std::unique_ptr<float, free_memory> interleaved;
    std::size_t interleaved_bytes = 0;

    frame_volume* out_ = nullptr;  // of begin_frame
    beamform_frame frame{};        // of begin_frame; no rays when there is nothing to compute
    // Per ray of the frame, set with its tile: the largest |env_lin| and the
    // depth limit its delays give (end_frame).
    std::vector<float> ray_largest;
    std::vector<int> ray_limit;
    void summarise_ray(int c);
};
