/*
 * Conditions one frame at a time: pdm_input decimates the words into pcm, filters them with the
 * start of each channel dropped, and passes the remaining columns to normalise_and_derive, which
 * scales each channel by its own peak and fills the derived tables. The tables are reused between
 * frames and columns from n_samples on may hold older values, so readers must stop there.
 */
#include "signal/data_processing.h"

#include <climits>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "signal/bp_iir.h"
#include "signal/decimate.h"

data_processing::data_processing(bool use_bp1_filter)
    : use_bp1(use_bp1_filter), pcm{}, filtered{}, work{}, abs_tab{}, sqrt_tab{}, sq_tab{}
{
}

void data_processing::pdm_input(unsigned int* words, unsigned int n_words,
                                unsigned int start_offset)
{
    const int n = decimate(words, pcm, n_words, cic_discard);
    n_samples = n;
    // decimate returns a negative count when the discard exceeds the frame's groups: 10 groups
    // less 20 give -10, kept here as 0 columns.
    pcm_samples = n < 0 ? 0 : (n > channel_samples ? channel_samples : n);

    // The first comparison keeps the unsigned subtraction from wrapping when start_offset is below
    // cic_discard. With the default discards, a start_offset of 300 skips 280 samples and one of
    // 100 skips 150.
    const unsigned int skip =
        start_offset > cic_discard && start_offset - cic_discard > min_skip
            ? start_offset - cic_discard
            : min_skip;

    // Nothing past the discards: the filters take an unsigned count, so a
    // negative n must not reach them.
    if (n <= 0 || static_cast<unsigned int>(n) <= skip) {
        const long long left = static_cast<long long>(n) - static_cast<long long>(skip);
        n_samples = left < INT_MIN ? INT_MIN : static_cast<int>(left);
        return;
    }

    const int count = use_bp1 ? bp_iir_bp1(pcm, filtered, skip, static_cast<unsigned int>(n), true)
                              : bp_iir_bp2(pcm, filtered, skip, static_cast<unsigned int>(n), true);
    n_samples = count;
    if (count <= 0)
        return;

    normalise_and_derive(count);
}

void data_processing::normalise_and_derive(int count)
{
    if (count > channel_samples)
        count = channel_samples;
    for (int c = 0; c < mic_count; ++c) {
        float* f = filtered[c];
        // eight running maxima: independent chains instead of one long one
        float lane_peak[8] = {};
        int k = 0;
        for (; k + 8 <= count; k += 8)
            for (int l = 0; l < 8; ++l) {
                const float a = std::fabs(f[k + l]);
                lane_peak[l] = a > lane_peak[l] ? a : lane_peak[l];
            }
        float peak = 0.0f;
        for (; k < count; ++k)
            peak = std::fabs(f[k]) > peak ? std::fabs(f[k]) : peak;
        for (float p : lane_peak)
            peak = p > peak ? p : peak;

        // Stored before the division, since the normalised row no longer tells the channel's
        // level.
        channel_peak[c] = peak;
        if (peak > 0.0f) {
            for (k = 0; k < count; ++k)
                f[k] = f[k] / peak;
        } else {
            // silent channel: no peak to divide by, it contributes zeros
            for (k = 0; k < count; ++k)
                f[k] = 0.0f;
        }

        float* w = work[c];
        float* a = abs_tab[c];
        float* q = sq_tab[c];
        for (k = 0; k < count; ++k) {
            const float s = f[k];
            w[k] = s;
            a[k] = std::fabs(s);
            q[k] = s * s;
        }
        float* r = sqrt_tab[c];
        k = 0;
#if defined(__SSE2__)
        // four square roots at a time (std::sqrt keeps a scalar errno path);
        // sqrtps rounds exactly as sqrtss does
        for (; k + 4 <= count; k += 4) {
            const __m128 root = _mm_sqrt_ps(_mm_loadu_ps(a + k));
            const __m128 non_negative = _mm_cmpge_ps(_mm_loadu_ps(w + k), _mm_setzero_ps());
            // -0.0f has only its sign bit set; the mask keeps that bit where w is negative and the
            // xor puts it on the root, so -0.25 gives -0.5.
            const __m128 sign = _mm_andnot_ps(non_negative, _mm_set1_ps(-0.0f));
            _mm_storeu_ps(r + k, _mm_xor_ps(root, sign));
        }
#endif
        // Takes the columns left over from the groups of four, or all of them without SSE2.
        for (; k < count; ++k) {
            const float root = std::sqrt(a[k]);
            r[k] = w[k] >= 0.0f ? root : -root;
        }
    }
}
