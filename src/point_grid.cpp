#include "point_grid.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "fatal_exit.h"
#include "overlay_calibration.h"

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

// int() of a path length in samples; a length no int can hold (or not a
// number) becomes INT_MAX, which the beamformer always reads as out of range.
int to_delay(float samples) { return fits_int(samples) ? int(samples) : INT_MAX; }

// a * b, or false when the product does not fit.
bool checked_product(std::size_t a, std::size_t b, std::size_t& product)
{
    return !__builtin_mul_overflow(a, b, &product);
}

template <typename T>
void allocate(std::vector<T>& table, std::size_t size, int status)
{
    try {
        table.assign(size, T{});
    } catch (const std::bad_alloc&) {
        out_of_memory(status);
    } catch (const std::length_error&) {
        out_of_memory(status);
    }
}

// Number of window positions m (0 ... 5) at which every read d_k + m - 2 of
// the point with delays d[32] lies in 0 ... n_valid - 1. A point stops at its
// first out-of-range window: that window and all later ones give E = 0.
int windows_in_range(const int* d, int n_valid)
{
    int lo = d[0];
    int hi = d[0];
    for (int k = 1; k < mic_count; ++k) {
        lo = std::min(lo, d[k]);
        hi = std::max(hi, d[k]);
    }
    if (lo < 2) return 0;
    const std::int64_t good = std::int64_t(n_valid) - hi + 2;
    return int(std::clamp<std::int64_t>(good, 0, 5));
}

// True when every read d_k - 2 ... d_k + 2 of the point with delays d[32]
// lies in 0 ... n_valid - 1 (the same as windows_in_range(d, n_valid) == 5).
bool all_windows_in_range(const int* d, int n_valid)
{
    if (n_valid < 5) return false;
    const unsigned last_start = unsigned(n_valid - 5);
    unsigned outside = 0;
    for (int k = 0; k < mic_count; ++k) outside |= unsigned(unsigned(d[k]) - 2u > last_start);
    return outside == 0;
}

// A, B and C of one point's five window positions.
struct window_sums {
    float a[5];
    float b[5];
    float c[5];
};

// The window sums of `count` consecutive points of a ray (delays d, 32 per
// point), all of whose reads are in range; two points at a time keep two
// independent chains of additions in flight. Read from the interleaved frame copy
// (rows of `row` floats, sample n at 3 n: sqrt, abs, square). Lane 3 m + t of
// a channel's 16 floats is window m of table t (lane 15 is unused). Every sum
// runs over k in ascending order from 0, exactly as one point at a time would.
template <int count>
void sum_full_windows(const float* frame, std::size_t row, const int* d, window_sums (&out)[count])
{
    using lanes = float __attribute__((vector_size(16)));  // four floats, added lane by lane
    lanes acc[count][4] = {};
    for (int k = 0; k < mic_count; ++k) {
        const float* channel = frame + std::size_t(k) * row;
        for (int p = 0; p < count; ++p) {
            const float* window = channel + std::size_t(d[p * mic_count + k] - 2) * 3;
            for (int j = 0; j < 4; ++j) {
                lanes v;
                std::memcpy(&v, window + 4 * j, sizeof v);
                acc[p][j] += v;
            }
        }
    }
    for (int p = 0; p < count; ++p) {
        float sum[16];
        std::memcpy(sum, acc[p], sizeof sum);
        for (int m = 0; m < 5; ++m) {
            out[p].a[m] = sum[3 * m];
            out[p].b[m] = sum[3 * m + 1];
            out[p].c[m] = sum[3 * m + 2];
        }
    }
}

// The sums of one point's first `windows` window positions, whose reads are in range.
void sum_windows(const float_table& sqrt_tab, const float_table& abs_tab, const float_table& sq_tab,
                 const int* d, int windows, window_sums& out)
{
    out = {};
    if (windows == 0) return;  // then a delay may be anything, even INT_MIN
    for (int k = 0; k < mic_count; ++k) {
        const int n0 = d[k] - 2;
        for (int m = 0; m < windows; ++m) {
            out.a[m] += sqrt_tab[k][n0 + m];
            out.b[m] += abs_tab[k][n0 + m];
            out.c[m] += sq_tab[k][n0 + m];
        }
    }
}

// E of one window: (A A - B)^3 / (B B - C) / 1984 in single precision, the
// cube a single-precision power.
float window_e(float x, float y) { return std::pow(x, 3.0f) / y / 1984.0f; }

// The point's envelope: the largest |E[m]| (not a number when |E[0]| is not),
// windows from `windows` on having E = 0.
//
// Only the largest |E| is kept, so a window whose |E| is clearly below
// another's need not be computed: |E| is first estimated in double
// precision, which differs from the single-precision value by a few units in
// the last place (the power is accurate to about one unit, each division to
// half a unit) as long as every step stays a normal float. A window whose
// estimate lies more than 1e-5 (some 80 units) below the largest estimate is
// therefore strictly below that window's exact |E| and is left at 0; every
// other window, and any window outside the normal range (zero, tiny, huge,
// infinite or not a number), is computed exactly. The result is the same
// float as computing all five.
float envelope(const window_sums& w, int windows)
{
    float x[5];
    float y[5];
    double estimate[5];
    double top = 0.0;
    for (int m = 0; m < windows; ++m) {
        x[m] = w.a[m] * w.a[m] - w.b[m];
        y[m] = w.b[m] * w.b[m] - w.c[m];
        const double cube = std::fabs(double(x[m]) * double(x[m]) * double(x[m]));
        const double e = cube / (std::fabs(double(y[m])) * 1984.0);
        const bool normal = cube >= 1e-30 && cube <= 1e30 && e >= 1e-30 && e <= 1e30;
        estimate[m] = normal ? e : -1.0;  // -1: compute exactly
        if (normal) top = std::max(top, e);
    }
    const double threshold = top * (1.0 - 1e-5);
    float e[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int m = 0; m < windows; ++m)
        if (estimate[m] < 0.0 || estimate[m] >= threshold) e[m] = window_e(x[m], y[m]);
    float env = std::fabs(e[0]);
    for (int m = 1; m < 5; ++m)
        if (std::fabs(e[m]) > env) env = std::fabs(e[m]);
    return env;
}

}  // namespace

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
    allocate(delay_table, delays_total, 1);
    allocate(env_lin_table, points_total, 1);
    allocate(env_logc_table, points_total, 1);
    allocate(frame_samples, mic_count * frame_row, 1);
    ray_depth = y_steps;

    const float f = mics.samples_per_mm;
    const int used_mics = std::clamp(mics.num_mics, 0, mic_count);
    const array_element& s = speakers.speaker;
    const vec3f tx_point{s.x, speakers.plane_y, s.z};  // point-to-point: elements on their planes
    const vec3f tx_stored{s.x, s.y, s.z};             // point-to-plane: stored positions
    vec3f rx_point[mic_count];
    vec3f rx_stored[mic_count];
    for (int k = 0; k < mic_count; ++k) {
        const array_element& m = mics.mics[k];
        rx_point[k] = {m.x, mics.plane_y, m.z};
        rx_stored[k] = {m.x, m.y, m.z};
    }

    const float h = std::fabs(y_step / y_start);
    for (int iz = 0; iz < z_steps; ++iz) {
        for (int ix = 0; ix < x_steps; ++ix) {
            const int c = ray_index(ix, iz, x_steps);
            points[c] = {float(ix) * xz_step + x_min, y_start, float(iz) * xz_step + z_min};
            steps[c] = points[c] * h;
            int* d = delays(c);
            for (int iy = 0; iy < y_steps; ++iy) {
                const vec3f p = point(c, iy);
                int* row = d + std::size_t(iy) * mic_count;
                if (distance_type == 0) {
                    const float t = norm(p - tx_point);
                    for (int k = 0; k < used_mics; ++k) row[k] = to_delay((norm(p - rx_point[k]) + t) * f);
                } else {
                    const float pp = dot(p, p);
                    const float np = std::sqrt(pp);
                    const float t = std::fabs(dot(tx_stored, p) - pp) / np;
                    for (int k = 0; k < used_mics; ++k)
                        row[k] = to_delay((std::fabs(dot(rx_stored[k], p) - pp) / np + t) * f);
                }
            }
        }
    }

    read_overlay_calibration(overlay_calibration_file, overlay_upscale, overlay_offset);
}

float point_grid::dmas_cf_env(const float_table& sqrt_tab, const float_table& abs_tab,
                              const float_table& sq_tab, int n_samples, int& y_limit)
{
    const int depth = std::clamp(y_steps, 0, ray_depth);
    const int n_valid = std::clamp(n_samples, 0, channel_samples);
    y_limit = depth;
    max_value = 0.0f;

    float* frame = frame_samples.data();
    for (int k = 0; k < mic_count && !frame_samples.empty(); ++k) {
        float* channel = frame + std::size_t(k) * frame_row;
        for (int n = 0; n < channel_samples; ++n) {
            channel[3 * n] = sqrt_tab[k][n];
            channel[3 * n + 1] = abs_tab[k][n];
            channel[3 * n + 2] = sq_tab[k][n];
        }
    }

    for (int ix = 0; ix < x_steps; ++ix) {
        for (int iz = 0; iz < z_steps; ++iz) {
            const int c = ray_index(ix, iz, x_steps);
            const int* ray = delays(c);
            float* lin = env_lin(c);
            float* logc = env_logc(c);
            auto store = [&](int iy, float env) {
                lin[iy] = env;
                logc[iy] = 20.0f * std::log(1.0f + env);
                if (std::fabs(env) > max_value) {
                    max_value = std::fabs(env);
                    max_x = ix;
                    max_y = iy;
                    max_z = iz;
                }
            };
            for (int iy = 0; iy < depth;) {
                const int* d = ray + std::size_t(iy) * mic_count;
                if (iy + 1 < depth && all_windows_in_range(d, n_valid) &&
                    all_windows_in_range(d + mic_count, n_valid)) {
                    window_sums w[2];
                    sum_full_windows<2>(frame, frame_row, d, w);
                    store(iy, envelope(w[0], 5));
                    store(iy + 1, envelope(w[1], 5));
                    iy += 2;
                    continue;
                }
                const int windows = windows_in_range(d, n_valid);
                window_sums w[1];
                if (windows == 5) {
                    sum_full_windows<1>(frame, frame_row, d, w);
                } else {
                    y_limit = std::max(0, std::min(y_limit, iy - 1));
                    sum_windows(sqrt_tab, abs_tab, sq_tab, d, windows, w[0]);
                }
                store(iy, envelope(w[0], windows));
                iy += 1;
            }
        }
    }
    max_log = 20.0f * std::log(1.0f + max_value);
    return max_log;
}

void point_grid::get_array_index(vec3f p, vec3f& idx) const
{
    const float r = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    const vec3f u{p.x / r, p.y / r, p.z / r};
    const float s = y_start / u.y;
    idx.x = (u.x * s - x_min) / xz_step;
    idx.z = (u.z * s - z_min) / xz_step;
    idx.y = (p.y - u.y * s) / (std::fabs(y_step / y_start) * u.y * s);
}
