/*
 * Decimates a block of input words to integer samples, band-filters them, scales each channel by
 * its own peak and derives its absolute value, signed square root and square. pdm_input runs these
 * steps in order and leaves the sample count in n_samples. When that count is zero or negative,
 * the derived tables keep their earlier contents.
 */
#include "data_processing.h"

#include <climits>
#include <cmath>

#include "bp_iir.h"
#include "decimate.h"

data_processing::data_processing(bool use_bp1_filter)
    : use_bp1(use_bp1_filter), pcm{}, filtered{}, work{}, abs_tab{}, sqrt_tab{}, sq_tab{}
{
}

void data_processing::pdm_input(unsigned int* words, unsigned int n_words,
                                unsigned int start_offset)
{
    const int n = decimate(words, pcm, n_words, cic_discard);
    n_samples = n;

    // The first comparison keeps the unsigned subtraction from wrapping. The filters still run
    // over the skipped samples, so their state builds up before the first output.
    const unsigned int skip =
        start_offset > cic_discard && start_offset - cic_discard > min_skip
            ? start_offset - cic_discard
            : min_skip;

    // Nothing past the discards: the filters take an unsigned count, so a
    // negative n must not reach them.
    if (n <= 0 || static_cast<unsigned int>(n) <= skip) {
        // Stores the shortfall as zero or a negative number: n = 100 with skip = 130 gives -30.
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
        float peak = 0.0f;
        for (int k = 0; k < count; ++k) {
            const float a = std::fabs(f[k]);
            peak = a > peak ? a : peak;
        }
        if (peak > 0.0f) {
            for (int k = 0; k < count; ++k)
                f[k] = f[k] / peak;
        } else {
            // silent channel: no peak to divide by, it contributes zeros
            for (int k = 0; k < count; ++k)
                f[k] = 0.0f;
        }

        float* w = work[c];
        float* a = abs_tab[c];
        float* r = sqrt_tab[c];
        float* q = sq_tab[c];
        for (int k = 0; k < count; ++k) {
            const float s = f[k];
            w[k] = s;
            a[k] = std::fabs(s);
            const float root = std::sqrt(std::fabs(s));
            // The root keeps the sample's sign: s = -0.25 gives -0.5 here, 0.25 in abs_tab and
            // 0.0625 in sq_tab.
            r[k] = s >= 0.0f ? root : -root;
            q[k] = s * s;
        }
    }
}
