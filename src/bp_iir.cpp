#include "bp_iir.h"

#include <climits>

namespace {

struct biquad {
    float g, b1, b2, a1, a2;
};

// Elliptic high-pass, 30-96 kHz at 192 kHz.
constexpr biquad bp1_sections[2] = {
    {5.38663387f, -1.9905113f, 1.0f, -0.00281674811f, 0.223782808f},
    {0.0358934402f, -1.94639564f, 1.0f, -0.989884853f, 0.795331299f},
};

// Butterworth band-pass, 35-45 kHz at 192 kHz.
constexpr biquad bp2_sections[2] = {
    {0.147039846f, 0.0f, -1.0f, -0.668470621f, 0.799374461f},
    {0.147039846f, 0.0f, -1.0f, -0.260970831f, 0.787620842f},
};

// Channels filtered side by side: independent recursions in one loop, so that
// they overlap in the pipeline (or share vector lanes) instead of waiting on
// one channel's chain. Each channel sees exactly the same operations in the
// same order as when filtered alone.
constexpr int lanes = 8;

int filter_table(const biquad (&sec)[2], int (*in)[channel_samples],
                 float (*out)[channel_samples], unsigned int skip, unsigned int n, bool filter)
{
    if (n > static_cast<unsigned int>(channel_samples))
        n = channel_samples;
    const long long count = static_cast<long long>(n) - static_cast<long long>(skip);
    if (count <= 0)
        return count < INT_MIN ? INT_MIN : static_cast<int>(count);

    if (!filter) {
        for (int c = 0; c < mic_count; ++c)
            for (unsigned int k = skip; k < n; ++k)
                out[c][k - skip] = static_cast<float>(in[c][k]);
        return static_cast<int>(count);
    }

    const biquad s1 = sec[0], s2 = sec[1];
    for (int c0 = 0; c0 < mic_count; c0 += lanes) {
        // delay values: u = section 1, v = section 2; 1 = previous, 2 = the one before
        float u1[lanes] = {}, u2[lanes] = {}, v1[lanes] = {}, v2[lanes] = {};
        for (unsigned int k = 0; k < n; ++k) {
            float y[lanes];
            for (int l = 0; l < lanes; ++l) {
                const float x = static_cast<float>(in[c0 + l][k]);
                const float w = s1.g * x - s1.a1 * u1[l] - s1.a2 * u2[l];
                const float y1 = w + s1.b1 * u1[l] + s1.b2 * u2[l];
                u2[l] = u1[l];
                u1[l] = w;
                const float q = s2.g * y1 - s2.a1 * v1[l] - s2.a2 * v2[l];
                y[l] = q + s2.b1 * v1[l] + s2.b2 * v2[l];
                v2[l] = v1[l];
                v1[l] = q;
            }
            if (k >= skip)
                for (int l = 0; l < lanes; ++l)
                    out[c0 + l][k - skip] = y[l];
        }
    }
    return static_cast<int>(count);
}

}  // namespace

int bp_iir_bp1(int (*in)[channel_samples], float (*out)[channel_samples], unsigned int skip,
               unsigned int n, bool filter)
{
    return filter_table(bp1_sections, in, out, skip, n, filter);
}

int bp_iir_bp2(int (*in)[channel_samples], float (*out)[channel_samples], unsigned int skip,
               unsigned int n, bool filter)
{
    return filter_table(bp2_sections, in, out, skip, n, filter);
}
