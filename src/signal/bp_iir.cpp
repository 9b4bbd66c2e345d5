#include "signal/bp_iir.h"

#include <climits>
#include <cstring>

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

// Channels are filtered side by side, four to a vector register (GCC/Clang
// vector extension), so that their independent recursions share vector lanes
// instead of each waiting on its own chain; every lane sees exactly the
// single-precision operations of the cascade, in order. Samples move through
// a block of `block` columns: one cache line of each row in, one out (the
// rows lie 8 KiB apart and share cache sets).
typedef float floats4 __attribute__((vector_size(16)));
constexpr int vectors = 2;
constexpr int lanes = 4 * vectors;  // channels filtered together
constexpr int block = 16;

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
        floats4 u1[vectors] = {}, u2[vectors] = {}, v1[vectors] = {}, v2[vectors] = {};
        for (unsigned int k0 = 0; k0 < n; k0 += block) {
            const int len = n - k0 < static_cast<unsigned int>(block) ? static_cast<int>(n - k0) : block;
            float x[block][lanes], y[block][lanes];
            for (int l = 0; l < lanes; ++l)
                for (int j = 0; j < len; ++j)
                    x[j][l] = static_cast<float>(in[c0 + l][k0 + j]);
            for (int j = 0; j < len; ++j)
                for (int q = 0; q < vectors; ++q) {
                    floats4 xv, yv;
                    std::memcpy(&xv, &x[j][4 * q], sizeof xv);
                    const floats4 w = s1.g * xv - s1.a1 * u1[q] - s1.a2 * u2[q];
                    const floats4 y1 = w + s1.b1 * u1[q] + s1.b2 * u2[q];
                    u2[q] = u1[q];
                    u1[q] = w;
                    const floats4 z = s2.g * y1 - s2.a1 * v1[q] - s2.a2 * v2[q];
                    yv = z + s2.b1 * v1[q] + s2.b2 * v2[q];
                    v2[q] = v1[q];
                    v1[q] = z;
                    std::memcpy(&y[j][4 * q], &yv, sizeof yv);
                }
            // the outputs of inputs k0 + j below skip are dropped
            int first_kept = 0;
            if (skip > k0)
                first_kept = skip - k0 < static_cast<unsigned int>(len) ? static_cast<int>(skip - k0) : len;
            for (int l = 0; l < lanes; ++l)
                for (int j = first_kept; j < len; ++j)
                    out[c0 + l][k0 + j - skip] = y[j][l];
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
