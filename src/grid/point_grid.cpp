// The grid's construction (rays, delay table) and its index lookup; the
// volumes' planes.
#include "grid/point_grid.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mman.h>

#include "base/fatal_exit.h"
#include "grid/delay_table.h"
#include "grid/frame_volume.h"
#include "grid/grid_memory.h"
#include "grid/overlay_calibration.h"

namespace {

constexpr float pi_f = 3.14159265358979323846f;

[[noreturn]] void out_of_memory(int status) { grid_out_of_memory(status); }

// Callers put the line end into the message, since fputs adds none.
[[noreturn]] void refuse(int status, const std::string& message)
{
    std::fputs(message.c_str(), stdout);
    std::fflush(stdout);
    throw fatal_exit(status, message);
}

// Zero is refused because these fields are divisors: xz_step and y_step in the counts, y_start in
// the spacing along a ray and in get_array_index. A negative value passes; y_start is normally
// one.
void require_step(float value, const char* field)
{
    if (value != 0.0f && std::isfinite(value)) return;
    refuse(2, std::string("point_grid: ERROR: ") + field +
                  " must be a non-zero finite number, exiting ...\n");
}

void require_finite(float value, const char* field)
{
    if (std::isfinite(value)) return;
    refuse(2, std::string("point_grid: ERROR: ") + field + " must be a finite number, exiting ...\n");
}

// The upper bound is 2^31 itself with a strict comparison, because a float cannot hold 2^31 - 1.
// NaN fails both comparisons and so does not fit.
bool fits_int(float v) { return v >= -2147483648.0f && v < 2147483648.0f; }


// Delays of 32 microphones for one point, saturated to 16 bits, written so
// that the compiler computes several microphones at once: the same
// single-precision operations in the same order as one microphone at a time
// (no contraction into fused multiply-adds), hence the same delays.
struct element_planes {
    alignas(64) float x[mic_count];
    alignas(64) float y[mic_count];
    alignas(64) float z[mic_count];
    alignas(64) std::int16_t used[mic_count];  // all ones for k < num_mics, else 0 (delay 0)
};

constexpr float int_low = -2147483648.0f, int_high = 2147483648.0f;

// int() of a path length in samples, saturated to 16 bits; a length no int
// can hold (or not a number) becomes the largest delay, which the beamformer
// always reads as out of range. Without branches, so that it vectorises.
inline std::int16_t to_delay16(float samples)
{
    const bool fits = (samples >= int_low) & (samples < int_high);  // false for not a number
    float v = fits ? samples : float(INT16_MAX);
    v = v < float(INT16_MIN) ? float(INT16_MIN) : v;
    v = v > float(INT16_MAX) ? float(INT16_MAX) : v;
    return std::int16_t(int(v));
}

// Point-to-point: |P - M_k| + T, times f.
void point_to_point_delays(const element_planes& m, vec3f p, float t, float f, std::int16_t* __restrict out)
{
    for (int k = 0; k < mic_count; ++k) {
        const float dx = p.x - m.x[k], dy = p.y - m.y[k], dz = p.z - m.z[k];
        const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
        out[k] = std::int16_t(to_delay16((r + t) * f) & m.used[k]);
    }
}

// Point-to-plane: |M_k . P - P . P| / |P| + T, times f.
void point_to_plane_delays(const element_planes& m, vec3f p, float pp, float np, float t, float f,
                           std::int16_t* __restrict out)
{
    for (int k = 0; k < mic_count; ++k) {
        const float r = std::fabs(m.x[k] * p.x + m.y[k] * p.y + m.z[k] * p.z - pp) / np;
        out[k] = std::int16_t(to_delay16((r + t) * f) & m.used[k]);
    }
}

// a * b, or false when the product does not fit.
bool checked_product(std::size_t a, std::size_t b, std::size_t& product)
{
    // The builtin returns true on overflow, hence the negation.
    return !__builtin_mul_overflow(a, b, &product);
}

// Processors this process may run on (its affinity), at least 1.
int usable_processors()
{
    cpu_set_t set;
    // When the affinity cannot be read, init computes the delays on one thread.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

void print_field_of_view(float x_min)
{
    std::printf("Horizontal view: %2.1f\n", double(2.0f * std::fabs(std::atan(x_min / 200.0f) * 180.0f / pi_f)));
}

// The delay model's line; false for a distance type init refuses.
bool print_delay_model(int distance_type)
{
    if (distance_type == 0) {
        std::printf("point_grid: Using point-to-point distances in beamformer\n");
    } else if (distance_type == 1) {
        std::printf("point_grid: Using point-to-plane distances in beamformer\n");
    } else {
        std::printf("point_grid: ERROR: distance type %d not supported, exiting ...\n", distance_type);
        return false;
    }
    return true;
}

}  // namespace

[[noreturn]] void grid_out_of_memory(int status)
{
    std::fflush(stdout);
    std::fputs("point_grid : Out of memory!", stderr);
    std::fflush(stderr);
    throw fatal_exit(status, "point_grid : Out of memory!");
}

void point_grid::init(mic_array& mics, speaker_array& speakers, gridConfig& config)
{
    distance_type = config.distance_type;
    use_log = config.use_log;
    x_min = config.x_min;
    z_min = config.z_min;
    xz_step = config.xz_step;
    y_start = config.y_start;
    y_range = config.y_range;
    y_step = config.y_step;

    require_step(xz_step, "xz_step");
    require_step(y_step, "y_step");
    require_step(y_start, "y_start");
    require_finite(x_min, "x_min");
    require_finite(z_min, "z_min");
    require_finite(y_range, "y_range");

    // Counts in single precision; one that no int can hold is a table too large
    // to allocate (reported where that table is allocated).
    const float x_count = 2.0f * std::round(std::fabs(x_min) / xz_step) + 1.0f;
    const float z_count = 2.0f * std::round(std::fabs(z_min) / xz_step) + 1.0f;
    const float y_count = std::round(y_range / y_step);
    const bool xz_fit = fits_int(x_count) && fits_int(z_count);
    const bool y_fits = fits_int(y_count);
    x_steps = xz_fit ? int(x_count) : 0;
    z_steps = xz_fit ? int(z_count) : 0;
    y_steps = y_fits ? int(y_count) : 0;

    print_field_of_view(x_min);

    // Per-ray geometry; the ray numbers must fit an int (ray_index).
    std::size_t rays = 0;
    if (!xz_fit || x_steps < 0 || z_steps < 0 ||
        !checked_product(std::size_t(x_steps), std::size_t(z_steps), rays) || rays > std::size_t(INT_MAX))
        out_of_memory(2);
    allocate_table(points, rays, 2);
    allocate_table(steps, rays, 2);

    if (!print_delay_model(distance_type)) {
        std::fflush(stdout);
        throw fatal_exit(111, "distance type not supported");
    }

    // The ray tables, one block each, ray c at c * y_steps.
    std::size_t points_total = 0;
    std::size_t delays_total = 0;
    if (!y_fits || y_steps < 0 || !checked_product(rays, std::size_t(y_steps), points_total) ||
        !checked_product(points_total, std::size_t(mic_count), delays_total))
        out_of_memory(1);
    try {
        delays_ = delay_table(int(rays), y_steps, points_total);
    } catch (const std::bad_alloc&) {
        out_of_memory(1);
    } catch (const std::length_error&) {
        out_of_memory(1);
    }

    const float f = mics.samples_per_mm;
    const int used_mics = std::clamp(mics.num_mics, 0, mic_count);
    const array_element& s = speakers.speaker;
    const vec3f tx_point{s.x, speakers.plane_y, s.z};  // point-to-point: elements on their planes
    const vec3f tx_stored{s.x, s.y, s.z};             // point-to-plane: stored positions
    element_planes rx;  // point-to-point: on the microphone plane; point-to-plane: stored
    for (int k = 0; k < mic_count; ++k) {
        const array_element& m = mics.mics[k];
        rx.x[k] = m.x;
        rx.y[k] = distance_type == 0 ? mics.plane_y : m.y;
        rx.z[k] = m.z;
        rx.used[k] = k < used_mics ? std::int16_t(-1) : std::int16_t(0);
    }

    const float h = std::fabs(y_step / y_start);
    for (int iz = 0; iz < z_steps; ++iz)
        for (int ix = 0; ix < x_steps; ++ix) {
            const int c = ray_index(ix, iz, x_steps);
            points[c] = {float(ix) * xz_step + x_min, y_start, float(iz) * xz_step + z_min};
            steps[c] = points[c] * h;
        }
    // The delays of rows of rays on all the processors this run may use:
    // every point's delays are computed alone, so the table does not depend
    // on how the rows are shared out.
    auto delay_rows = [&](int first_row, int row_step) {
        for (int iz = first_row; iz < z_steps; iz += row_step)
            for (int ix = 0; ix < x_steps; ++ix) {
                const int c = ray_index(ix, iz, x_steps);
                for (int iy = 0; iy < y_steps; ++iy) {
                    const vec3f p = point(c, iy);
                    alignas(64) std::int16_t row[mic_count];
                    if (distance_type == 0) {
                        point_to_point_delays(rx, p, norm(p - tx_point), f, row);
                    } else {
                        const float pp = dot(p, p);
                        const float np = std::sqrt(pp);
                        const float t = std::fabs(dot(tx_stored, p) - pp) / np;
                        point_to_plane_delays(rx, p, pp, np, t, f, row);
                    }
                    delays_.set_point(c, iy, row);
                }
            }
    };
    {
        const int threads = std::clamp(usable_processors(), 1, std::max(1, z_steps));
        std::vector<std::thread> helpers;
        for (int t = 1; t < threads; ++t) helpers.emplace_back(delay_rows, t, threads);
        delay_rows(0, threads);
        for (std::thread& helper : helpers) helper.join();
    }

    read_overlay_calibration(overlay_calibration_file, overlay_upscale, overlay_offset);
}

void point_grid::print_set_up() const
{
    print_field_of_view(x_min);
    print_delay_model(distance_type);
}

frame_volume::frame_volume(std::shared_ptr<const point_grid> grid)
    : x_steps(grid->x_steps), y_steps(grid->y_steps), z_steps(grid->z_steps), ray_depth(grid->y_steps),
      grid_(std::move(grid))
{
    const std::size_t points = std::size_t(grid_->ray_count()) * std::size_t(std::max(ray_depth, 0));
    allocate_table(env_lin_table, points, 1);
    allocate_table(env_logc_table, points, 1);
}

// The inverse of point(): follows the line from the origin through p to the near plane. With the
// defaults, p = (52, -104, 0) crosses it at x = 50, so idx.x = (50 + 130) / 5 = 36, idx.z = 26 and
// idx.y = -4 / -4 = 1. A position with y = 0 never meets the plane and gives no finite indices.
void point_grid::get_array_index(vec3f p, vec3f& idx) const
{
    const float r = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    const vec3f u{p.x / r, p.y / r, p.z / r};
    // Length along u at which y reaches y_start; negative when p lies on the other side of the
    // origin.
    const float s = y_start / u.y;
    idx.x = (u.x * s - x_min) / xz_step;
    idx.z = (u.z * s - z_min) / xz_step;
    // The divisor is the y part of the ray's step, as init builds it in steps.
    idx.y = (p.y - u.y * s) / (std::fabs(y_step / y_start) * u.y * s);
}

gridConfig grid_config_of(const point_grid& grid)
{
    gridConfig config;
    config.distance_type = grid.distance_type;
    config.use_log = grid.use_log;
    config.x_min = grid.x_min;
    config.z_min = grid.z_min;
    config.xz_step = grid.xz_step;
    config.y_start = grid.y_start;
    config.y_range = grid.y_range;
    config.y_step = grid.y_step;
    return config;
}
