// The grid's construction (rays, shared delay tables, result planes) and its
// index lookup.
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
#include "grid/overlay_calibration.h"

namespace {

constexpr float pi_f = 3.14159265358979323846f;

[[noreturn]] void out_of_memory(int status)
{
    std::fflush(stdout);
    std::fputs("point_grid : Out of memory!", stderr);
    std::fflush(stderr);
    throw fatal_exit(status, "point_grid : Out of memory!");
}

[[noreturn]] void refuse(int status, const std::string& message)
{
    std::fputs(message.c_str(), stdout);
    std::fflush(stdout);
    throw fatal_exit(status, message);
}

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
    return !__builtin_mul_overflow(a, b, &product);
}

template <typename T, class Allocator>
void allocate(std::vector<T, Allocator>& table, std::size_t size, int status)
{
    try {
        std::vector<T, Allocator>(size).swap(table);
    } catch (const std::bad_alloc&) {
        out_of_memory(status);
    } catch (const std::length_error&) {
        out_of_memory(status);
    }
}

void append_bits(delay_key& key, float v)
{
    std::uint32_t word;
    std::memcpy(&word, &v, sizeof word);
    key.words.push_back(word);
}

// Everything the delays of a grid are computed from.
delay_key delays_from(const point_grid& g, const mic_array& mics, const speaker_array& speakers)
{
    delay_key key;
    key.words.push_back(std::uint32_t(g.distance_type));
    key.words.push_back(std::uint32_t(g.x_steps));
    key.words.push_back(std::uint32_t(g.y_steps));
    key.words.push_back(std::uint32_t(g.z_steps));
    for (float v : {g.x_min, g.z_min, g.xz_step, g.y_start, g.y_range, g.y_step, mics.samples_per_mm, mics.plane_y,
                    speakers.speaker.x, speakers.speaker.y, speakers.speaker.z, speakers.plane_y})
        append_bits(key, v);
    key.words.push_back(std::uint32_t(mics.num_mics));
    for (const array_element& m : mics.mics)
        for (float v : {m.x, m.y, m.z}) append_bits(key, v);
    return key;
}

// The beamformer's interleaved frame, on pages of its own (aligned to a cache line).
template <class Owner>
void allocate_interleaved(Owner& table, std::size_t& bytes)
{
    bytes = interleaved_floats * sizeof(float);
    // Fresh zero pages, touched first by the worker's first frame.
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) out_of_memory(1);
    static_assert(interleaved_alignment <= 4096);
    table.reset(static_cast<float*>(pages));
}

// Processors this process may run on (its affinity), at least 1.
int usable_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

}  // namespace

void point_grid::init(mic_array& mics, speaker_array& speakers, gridConfig& config, const point_grid* built)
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

    std::printf("Horizontal view: %2.1f\n", double(2.0f * std::fabs(std::atan(x_min / 200.0f) * 180.0f / pi_f)));

    max_value = 0.0f;
    max_log = 0.0f;

    // Per-ray geometry; the ray numbers must fit an int (ray_index).
    std::size_t rays = 0;
    if (!xz_fit || x_steps < 0 || z_steps < 0 ||
        !checked_product(std::size_t(x_steps), std::size_t(z_steps), rays) || rays > std::size_t(INT_MAX))
        out_of_memory(2);
    allocate(points, rays, 2);
    allocate(steps, rays, 2);

    if (distance_type == 0) {
        std::printf("point_grid: Using point-to-point distances in beamformer\n");
    } else if (distance_type == 1) {
        std::printf("point_grid: Using point-to-plane distances in beamformer\n");
    } else {
        std::printf("point_grid: ERROR: distance type %d not supported, exiting ...\n", distance_type);
        std::fflush(stdout);
        throw fatal_exit(111, "distance type not supported");
    }

    // The ray tables, one block each, ray c at c * y_steps.
    std::size_t points_total = 0;
    std::size_t delays_total = 0;
    if (!y_fits || y_steps < 0 || !checked_product(rays, std::size_t(y_steps), points_total) ||
        !checked_product(points_total, std::size_t(mic_count), delays_total))
        out_of_memory(1);
    allocate(env_lin_table, points_total, 1);
    allocate(env_logc_table, points_total, 1);
    allocate(ray_largest, rays, 1);
    allocate(ray_limit, rays, 1);
    allocate_interleaved(interleaved, interleaved_bytes);
    ray_depth = y_steps;

    delays_key = delays_from(*this, mics, speakers);
    private_delays = false;
    shared_delays.reset();
    if (built && !built->private_delays && built->shared_delays && built->delays_key == delays_key)
        shared_delays = built->shared_delays;
    const bool build_delays = !shared_delays;
    if (build_delays) {
        try {
            shared_delays = std::make_shared<delay_table>(int(rays), y_steps, points_total);
        } catch (const std::bad_alloc&) {
            out_of_memory(1);
        } catch (const std::length_error&) {
            out_of_memory(1);
        }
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
                    shared_delays->set_point(c, iy, row);
                }
            }
    };
    if (build_delays) {
        const int threads = std::clamp(usable_processors(), 1, std::max(1, z_steps));
        std::vector<std::thread> helpers;
        for (int t = 1; t < threads; ++t) helpers.emplace_back(delay_rows, t, threads);
        delay_rows(0, threads);
        for (std::thread& helper : helpers) helper.join();
    }

    if (built) {
        overlay_upscale = built->overlay_upscale;
        overlay_offset = built->overlay_offset;
    } else {
        read_overlay_calibration(overlay_calibration_file, overlay_upscale, overlay_offset);
    }
}

void point_grid::set_point_delays(int c, int iy, const int* samples)
{
    if (!private_delays) {
        shared_delays = std::make_shared<delay_table>(*shared_delays);
        private_delays = true;
    }
    shared_delays->set_point(c, iy, samples);
}

void point_grid::take_results(point_grid& from)
{
    distance_type = from.distance_type;
    use_log = from.use_log;
    x_min = from.x_min;
    z_min = from.z_min;
    xz_step = from.xz_step;
    y_start = from.y_start;
    y_range = from.y_range;
    y_step = from.y_step;
    x_steps = from.x_steps;
    y_steps = from.y_steps;
    z_steps = from.z_steps;
    max_x = from.max_x;
    max_y = from.max_y;
    max_z = from.max_z;
    max_value = from.max_value;
    max_log = from.max_log;
    points = from.points;
    steps = from.steps;
    overlay_upscale = from.overlay_upscale;
    overlay_offset = from.overlay_offset;
    ray_depth = from.ray_depth;
    shared_delays = from.shared_delays;
    delays_key = from.delays_key;
    private_delays = false;
    if (env_lin_table.size() != from.env_lin_table.size()) {
        allocate(env_lin_table, from.env_lin_table.size(), 1);
        allocate(env_logc_table, from.env_logc_table.size(), 1);
    }
    env_lin_table.swap(from.env_lin_table);
    env_logc_table.swap(from.env_logc_table);
}

void point_grid::free_memory::operator()(float* p) const { munmap(p, interleaved_floats * sizeof(float)); }

void point_grid::get_array_index(vec3f p, vec3f& idx) const
{
    const float r = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    const vec3f u{p.x / r, p.y / r, p.z / r};
    const float s = y_start / u.y;
    idx.x = (u.x * s - x_min) / xz_step;
    idx.z = (u.z * s - z_min) / xz_step;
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
