#include "beamform/beamform_self_check.h"

#include <math.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int channels = 32;
constexpr int samples = 2048;

// The built-in grid: 5 x 3 rays (a partial tile of 4 x 8 rays across and up)
// of 21 depths (two blocks of 8 and a last block moved back).
constexpr int check_x_steps = 5;
constexpr int check_z_steps = 3;
constexpr int check_rays = check_x_steps * check_z_steps;
constexpr int check_depth = 21;
constexpr int check_valid = 2040;  // samples per channel: the deepest points read past them

// The timed grid: one tile of 4 x 8 neighbouring rays of 64 depths, delays as
// a real grid's (a few samples further per depth, spread over the channels
// by the array's width), every read in range.
constexpr int timed_x_steps = 4;
constexpr int timed_z_steps = 8;
constexpr int timed_depth = 64;
constexpr int timed_runs = 3;  // per path, the quickest counts

// A fixed sequence (64-bit LCG): the same frame on every machine.
struct fixed_sequence {
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    std::uint32_t next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return std::uint32_t(state >> 33);
    }
    float unit() { return float(next() >> 8) * 0x1p-24f; }  // 0 <= x < 1
};

// One frame and grid for the kernels, with the envelopes of one path.
class check_frame {
public:
    // The built-in check grid, or (timed) the timed grid.
    explicit check_frame(bool timed = false)
        : x_steps_(timed ? timed_x_steps : check_x_steps),
          rays_(timed ? timed_x_steps * timed_z_steps : check_rays),
          depth_(timed ? timed_depth : check_depth),
          valid_(timed ? samples : check_valid),
          tables_(3 * std::size_t(channels) * samples),
          interleaved_storage_(interleaved_floats + interleaved_alignment / sizeof(float)),
          delays_(std::size_t(points()) * channels),
          lowest_(points()),
          highest_(points()),
          env_(2 * std::size_t(points()))
    {
        void* start = interleaved_storage_.data();
        std::size_t space = interleaved_storage_.size() * sizeof(float);
        interleaved_ = static_cast<float*>(
            std::align(interleaved_alignment, interleaved_floats * sizeof(float), start, space));
        fill_samples();
        if (timed)
            fill_timed_delays();
        else
            fill_delays();
    }

    int points() const { return rays_ * depth_; }

    beamform_frame frame(bool vector_logf)
    {
        return beamform_frame{sqrt_tab(), abs_tab(), sq_tab(), interleaved_, delays_.data(),
                              lowest_.data(), highest_.data(), env_.data(), env_.data() + points(),
                              rays_, x_steps_, depth_, depth_, valid_, vector_logf};
    }

    // Runs `kernel` with `path`; env_lin then env_logc of every point.
    std::vector<float> envelopes(void (*kernel)(beamform_path, const beamform_frame&), beamform_path path,
                                 bool vector_logf)
    {
        std::fill(env_.begin(), env_.end(), 0.0f);
        kernel(path, frame(vector_logf));
        return env_;
    }

private:
    void fill_timed_delays()
    {
        for (int c = 0; c < rays_; ++c)
            for (int iy = 0; iy < depth_; ++iy) {
                const int point = c * depth_ + iy;
                std::int16_t* d = delays_.data() + std::size_t(point) * channels;
                for (int k = 0; k < channels; ++k) d[k] = std::int16_t(300 + iy * 4 + c * 2 + k * 37 % 29);
                lowest_[point] = *std::min_element(d, d + channels);
                highest_[point] = *std::max_element(d, d + channels);
            }
    }

    float* sqrt_tab() { return tables_.data(); }
    float* abs_tab() { return tables_.data() + std::size_t(channels) * samples; }
    float* sq_tab() { return tables_.data() + 2 * std::size_t(channels) * samples; }

    // Conditioned samples as pdm_input derives them, over a wide range of
    // sizes, with a silent stretch (windows of 0 / 0, not a number) and one
    // in which a single channel sounds (B B - C = 0: infinite).
    void fill_samples()
    {
        fixed_sequence random;
        for (int k = 0; k < channels; ++k)
            for (int n = 0; n < samples; ++n) {
                float s = 2.0f * random.unit() - 1.0f;
                if (n % 5 == 0) s *= std::ldexp(1.0f, int(random.next() % 41) - 20);
                if (n >= 600 && n < 620) s = 0.0f;
                if (n >= 900 && n < 920) s = k == 3 ? 0.5f : 0.0f;
                const std::size_t i = std::size_t(k) * samples + n;
                sqrt_tab()[i] = std::copysign(std::sqrt(std::fabs(s)), s);
                abs_tab()[i] = std::fabs(s);
                sq_tab()[i] = s * s;
            }
    }

    // Delays around a depth that grows along the ray, spread per channel;
    // a few points reach below sample 2 or past the valid samples.
    void fill_delays()
    {
        fixed_sequence random;
        for (int c = 0; c < check_rays; ++c)
            for (int iy = 0; iy < check_depth; ++iy) {
                const int point = c * check_depth + iy;
                const int centre = 100 + iy * 95 + c * 3;
                std::int16_t* d = delays_.data() + std::size_t(point) * channels;
                for (int k = 0; k < channels; ++k) {
                    int v = centre + int(random.next() % 41) - 20;
                    if (point % 37 == 5 && k == 9) v = 1;
                    if (point == 40 || point == 41) v = 610;  // the silent stretch
                    if (point == 42) v = 910;                 // the single channel
                    d[k] = std::int16_t(std::clamp(v, 0, samples - 1));
                }
                lowest_[point] = *std::min_element(d, d + channels);
                highest_[point] = *std::max_element(d, d + channels);
            }
    }

    int x_steps_, rays_, depth_, valid_;
    std::vector<float> tables_;  // sqrt_tab, abs_tab, sq_tab: 32 x 2048 each
    std::vector<float> interleaved_storage_;
    float* interleaved_ = nullptr;  // 32 x frame_row in interleaved_storage_, aligned
    std::vector<std::int16_t> delays_;  // points x 32
    std::vector<std::int16_t> lowest_, highest_;
    std::vector<float> env_;  // env_lin then env_logc
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Values 1 + env as the kernels pass them to logf: 1 and just above it, every
// binade up to the largest float, infinity and not a number; a multiple of 8.
std::vector<float> logf_check_values()
{
    std::vector<float> x;
    fixed_sequence random;
    for (int i = 0; i < 64; ++i) x.push_back(1.0f + float(i) * 0x1p-23f);
    for (int e = 0; e < 128; ++e)
        for (int j = 0; j < 4; ++j) x.push_back(std::ldexp(1.0f + random.unit(), e));
    x.push_back(INFINITY);
    x.push_back(NAN);
    while (x.size() % 8 != 0) x.push_back(1.5f);
    return x;
}

bool vector_logf_agrees(const beamform_check_calls& calls)
{
    const std::vector<float> x = logf_check_values();
    std::vector<float> vector_result(x.size()), library(x.size());
    calls.logfs(beamform_path::avx2, x.data(), vector_result.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) library[i] = logf(x[i]);
    return same_bits(vector_result, library);
}

const char* environment(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

bool same_name(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

}  // namespace

bool beamform_path_named(const char* value, beamform_path& path, bool& unknown)
{
    unknown = false;
    if (!value || !*value || same_name(value, "auto")) return false;
    const struct {
        const char* name;
        beamform_path path;
    } names[] = {{"portable", beamform_path::portable}, {"avx2", beamform_path::avx2},
                 {"avx512", beamform_path::avx512}, {"avx-512", beamform_path::avx512}};
    for (const auto& n : names)
        if (same_name(value, n.name)) {
            path = n.path;
            return true;
        }
    unknown = true;
    return false;
}

double time_beamform_tiles(beamform_path path, const beamform_frame& frame)
{
    beamform_frame all = frame;
    all.first_tile = 0;
    all.end_tile = beamform_tile_count(frame);
    double quickest = 1e30;
    for (int run = 0; run < timed_runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        beamform_tiles(path, all);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        quickest = std::min(quickest, took.count());
    }
    return quickest;
}

const char* beamform_request_from_environment() { return environment("ECHO_IMAGER_BEAMFORMER"); }

bool beamform_report_from_environment()
{
    const char* value = environment("ECHO_IMAGER_BEAMFORMER_REPORT");
    return value && std::strcmp(value, "0") != 0;
}

beamform_setting checked_beamform_setting(const beamform_check_calls& calls)
{
    beamform_setting setting;
    setting.vector_logf = calls.vector_logf_allowed() && calls.available(beamform_path::avx2);
    if (setting.vector_logf && !vector_logf_agrees(calls)) {
        std::printf("WARNING: the vector logf differs from the C library's on this processor, falling back "
                    "to logf\n");
        setting.vector_logf = false;
    }

    const char* request = calls.requested();
    beamform_path wanted = beamform_path::portable;
    bool unknown = false;
    const bool forcing = beamform_path_named(request, wanted, unknown);
    if (unknown)
        std::fprintf(stderr, "ECHO_IMAGER_BEAMFORMER=%s: not a path (portable, avx2, avx512 or auto), choosing "
                             "by speed\n", request);

    // The paths that give the portable floats, portable first.
    std::vector<beamform_path> verified{beamform_path::portable};
    bool any_wide = false;
    for (beamform_path path : {beamform_path::avx512, beamform_path::avx2})
        any_wide = any_wide || calls.available(path);
    if (any_wide) {
        check_frame frame;
        const std::vector<float> portable = frame.envelopes(calls.kernel, beamform_path::portable, false);
        for (beamform_path path : {beamform_path::avx512, beamform_path::avx2}) {
            if (!calls.available(path)) continue;
            if (same_bits(frame.envelopes(calls.kernel, path, setting.vector_logf), portable))
                verified.push_back(path);
            else
                std::printf("WARNING: the %s beamformer differs from the portable one on this processor, not "
                            "using it\n", beamform_path_name(path));
        }
    }

    const bool wanted_ok = forcing && std::find(verified.begin(), verified.end(), wanted) != verified.end();
    if (forcing && !wanted_ok)
        std::fprintf(stderr, "ECHO_IMAGER_BEAMFORMER=%s: the %s beamformer is %s on this processor, choosing by "
                             "speed\n", request, beamform_path_name(wanted),
                     calls.available(wanted) ? "not exact" : "not available");
    if (wanted_ok) {
        setting.path = wanted;
        setting.forced = true;
    } else if (verified.size() > 1) {
        // Timed in turns, so that a busy moment of the machine does not fall
        // on one path alone; the quickest run of each counts.
        check_frame timed(true);
        const beamform_frame frame = timed.frame(setting.vector_logf);
        interleave_portable(frame);
        for (beamform_path path : verified) calls.seconds(path, frame);  // caches and pages warm
        for (int turn = 0; turn < 2; ++turn)
            for (beamform_path path : verified) {
                const double s = calls.seconds(path, frame);
                double& best = setting.seconds[int(path)];
                best = best < 0.0 ? s : std::min(best, s);
            }
        setting.path = verified.front();
        for (beamform_path path : verified)
            if (setting.seconds[int(path)] < setting.seconds[int(setting.path)]) setting.path = path;
    }

    if (calls.report()) {
        std::string timings;
        for (beamform_path path : {beamform_path::portable, beamform_path::avx2, beamform_path::avx512})
            if (setting.seconds[int(path)] >= 0.0) {
                char part[96];
                std::snprintf(part, sizeof part, "%s%s %.1f us", timings.empty() ? "" : ", ", beamform_path_name(path),
                              setting.seconds[int(path)] * 1e6);
                timings += part;
            }
        std::fprintf(stderr, "beamformer: %s (%s%s%s), %s logf\n", beamform_path_name(setting.path),
                     setting.forced ? "forced by ECHO_IMAGER_BEAMFORMER" : "fastest exact path",
                     timings.empty() ? "" : "; timed grid: ", timings.c_str(),
                     setting.vector_logf ? "vector" : "C library");
    }
    return setting;
}
