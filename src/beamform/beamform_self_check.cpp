#include "beamform/beamform_self_check.h"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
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
constexpr int check_points = check_rays * check_depth;
constexpr int check_valid = 2040;  // samples per channel: the deepest points read past them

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
    check_frame()
        : tables_(3 * std::size_t(channels) * samples),
          interleaved_storage_(interleaved_floats + interleaved_alignment / sizeof(float)),
          delays_(std::size_t(check_points) * channels),
          lowest_(check_points),
          highest_(check_points)
    {
        void* start = interleaved_storage_.data();
        std::size_t space = interleaved_storage_.size() * sizeof(float);
        interleaved_ = static_cast<float*>(
            std::align(interleaved_alignment, interleaved_floats * sizeof(float), start, space));
        fill_samples();
        fill_delays();
    }

    // Runs `kernel` with `path`; env_lin then env_logc of every point.
    std::vector<float> envelopes(void (*kernel)(beamform_path, const beamform_frame&), beamform_path path,
                                 bool vector_logf)
    {
        std::vector<float> env(2 * std::size_t(check_points));
        const beamform_frame frame{sqrt_tab(), abs_tab(), sq_tab(), interleaved_, delays_.data(),
                                   lowest_.data(), highest_.data(), env.data(), env.data() + check_points,
                                   check_rays, check_x_steps, check_depth, check_depth, check_valid, vector_logf};
        kernel(path, frame);
        return env;
    }

private:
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

    std::vector<float> tables_;  // sqrt_tab, abs_tab, sq_tab: 32 x 2048 each
    std::vector<float> interleaved_storage_;
    float* interleaved_ = nullptr;  // 32 x frame_row in interleaved_storage_, aligned
    std::vector<std::int16_t> delays_;  // points x 32
    std::vector<std::int16_t> lowest_, highest_;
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

}  // namespace

beamform_setting checked_beamform_setting(const beamform_check_calls& calls)
{
    beamform_setting setting;
    setting.vector_logf = calls.vector_logf_allowed() && calls.available(beamform_path::avx2);
    if (setting.vector_logf && !vector_logf_agrees(calls)) {
        std::printf("WARNING: the vector logf differs from the C library's on this processor, falling back "
                    "to logf\n");
        setting.vector_logf = false;
    }

    std::vector<beamform_path> wide;
    for (beamform_path path : {beamform_path::avx512, beamform_path::avx2})
        if (calls.available(path)) wide.push_back(path);
    if (wide.empty()) return setting;

    check_frame frame;
    const std::vector<float> portable = frame.envelopes(calls.kernel, beamform_path::portable, false);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (same_bits(frame.envelopes(calls.kernel, wide[i], setting.vector_logf), portable)) {
            setting.path = wide[i];
            return setting;
        }
        const beamform_path next = i + 1 < wide.size() ? wide[i + 1] : beamform_path::portable;
        std::printf("WARNING: the %s beamformer differs from the portable one on this processor, falling back "
                    "to %s\n",
                    beamform_path_name(wide[i]), beamform_path_name(next));
    }
    return setting;
}
