/*
 * Turns the tables of one conditioned frame into level figures per channel, a mean envelope and
 * power spectra, and sums these over a run. Full-scale shares and spectra come from the decimated
 * samples, levels and envelope from the normalised tables, scaled back by each channel's stored
 * peak. Each measure overwrites the previous results, so add must run before the next one.
 */
#include "signal/channel_statistics.h"

#include <cmath>
#include <numbers>

channel_statistics::channel_statistics()
    : psd(std::size_t(mic_count) * spectrum_bins, 0.0f),
      envelope(channel_samples, 0.0f),
      windowed(mic_count, channel_samples, CV_32F, cv::Scalar(0)),
      spectrum(mic_count, channel_samples, CV_32F, cv::Scalar(0))
{
}

void channel_statistics::measure(const data_processing& dp, int echo_column)
{
    frame = {};
    const int n = dp.pcm_samples;
    const auto full_scale = int(decimator_full_scale);
    for (int c = 0; c < mic_count; ++c) {
        int zeros = 0, ones = 0;
        for (int k = 0; k < n; ++k) {
            zeros += dp.pcm[c][k] == -full_scale;
            ones += dp.pcm[c][k] == full_scale;
        }
        frame.zeros_share[c] = n > 0 ? float(zeros) / float(n) : 0.0f;
        frame.ones_share[c] = n > 0 ? float(ones) / float(n) : 0.0f;
    }

    // Band-passed echo window: sq_tab and abs_tab hold the normalised samples.
    const int count = dp.n_samples > 0 ? dp.n_samples : 0;
    frame.samples = count;
    std::fill(envelope.begin(), envelope.end(), 0.0f);
    for (int c = 0; c < mic_count; ++c) {
        // The table rows were divided by the channel's peak; this factor undoes that and expresses
        // levels as fractions of full scale. A peak of 78125 gives 0.2, so a normalised 0.5 counts
        // as 0.1.
        const double scale = double(dp.channel_peak[c]) / decimator_full_scale;
        double sum_sq = 0.0, echo_sum_sq = 0.0;
        for (int k = 0; k < count; ++k) {
            sum_sq += dp.sq_tab[c][k];
            if (k >= echo_column) echo_sum_sq += dp.sq_tab[c][k];
            envelope[k] += float(double(dp.abs_tab[c][k]) * scale / mic_count);
        }
        frame.peak[c] = float(scale);
        frame.rms[c] = count > 0 ? float(scale * std::sqrt(sum_sq / count)) : 0.0f;
        const int echo_count = count - (echo_column > 0 ? echo_column : 0);
        frame.echo_rms[c] = echo_count > 0 ? float(scale * std::sqrt(echo_sum_sq / echo_count)) : 0.0f;
    }

    // Spectrum of the decimated samples: Hann window over the valid columns,
    // zero-padded to the table's width.
    has_spectrum = n >= 16;
    // psd still holds an earlier frame's values here, so readers must check has_spectrum first.
    if (!has_spectrum) return;
    double window_power = 0.0;
    for (int k = 0; k < n; ++k) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (k + 0.5) / n);
        window_power += w * w;
        for (int c = 0; c < mic_count; ++c)
            windowed.at<float>(c, k) = float(w * dp.pcm[c][k] / decimator_full_scale);
    }
    // A longer earlier frame may have left samples in these columns.
    for (int c = 0; c < mic_count; ++c)
        for (int k = n; k < channel_samples; ++k) windowed.at<float>(c, k) = 0.0f;
    cv::dft(windowed, spectrum, cv::DFT_ROWS);
    const double to_density = 1.0 / (decimated_rate_hz * window_power);
    for (int c = 0; c < mic_count; ++c) {
        // Packed rows hold bin 0, then real and imaginary pairs, then the last bin: bin 1 is x[1]
        // and x[2].
        const float* x = spectrum.ptr<float>(c);
        float* p = psd.data() + std::size_t(c) * spectrum_bins;
        p[0] = float(double(x[0]) * x[0] * to_density);
        // Inner bins are doubled to include their negative-frequency twins; the first and last
        // bins have none.
        for (int b = 1; b < spectrum_bins - 1; ++b) {
            const double re = x[2 * b - 1], im = x[2 * b];
            p[b] = float(2.0 * (re * re + im * im) * to_density);
        }
        const double nyquist = x[channel_samples - 1];
        p[spectrum_bins - 1] = float(nyquist * nyquist * to_density);
    }
}

void channel_statistics_totals::add(const channel_statistics& s)
{
    frames.push_back(s.frame);
    // Frames can differ in length, so each column counts how many frames reached it.
    for (int k = 0; k < s.frame.samples && k < channel_samples; ++k) {
        envelope_sum[k] += s.envelope[k];
        ++envelope_frames[k];
    }
    if (!s.has_spectrum) return;
    for (std::size_t i = 0; i < psd_sum.size(); ++i) psd_sum[i] += s.psd[i];
    ++spectrum_frames;
}
