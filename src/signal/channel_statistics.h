// Health figures of the 32 channels, taken from a worker's conditioning
// tables right after data_processing::pdm_input: per frame the share of
// decimated samples at the decimator's full scale (the microphone gave only
// 0 or only 1 bits for the last 97 PDM periods), the rms and peak of the
// band-passed echo window, the power spectrum of the decimated samples and
// the mean envelope of the echo window. Levels are fractions of the
// decimator's full scale, 25^4.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "signal/channel_tables.h"
#include "signal/data_processing.h"

constexpr double decimator_full_scale = 390625.0;  // 25^4: a channel of only 1 bits
constexpr double decimated_rate_hz = 192000.0;
constexpr int spectrum_bins = channel_samples / 2 + 1;  // 0 .. 96 kHz in 93.75 Hz steps

struct channel_frame_statistics {
    float zeros_share[mic_count] = {};  // decimated samples at -full scale
    float ones_share[mic_count] = {};   // decimated samples at +full scale
    float rms[mic_count] = {};          // band-passed echo window
    float peak[mic_count] = {};
    float echo_rms[mic_count] = {};     // the same from column echo_column on: the imaged range
    int samples = 0;                    // band-passed samples per channel; 0: the frame gave none
};

// One worker's measurement of its latest frame. Its buffers are allocated once.
class channel_statistics {
public:
    channel_frame_statistics frame;
    std::vector<float> psd;       // mic_count x spectrum_bins: one-sided power spectral density, 1/Hz
    std::vector<float> envelope;  // channel_samples: mean |band-passed sample| over the channels
    bool has_spectrum = false;

    channel_statistics();

    // Measures the frame dp holds; frame.samples tells how many columns of
    // envelope are valid. echo_column: the first column of the imaged range,
    // past the direct path.
    void measure(const data_processing& dp, int echo_column);

private:
    cv::Mat windowed;  // mic_count x channel_samples
    cv::Mat spectrum;  // the same, the rows' DFTs in OpenCV's packed layout
};

// The run's figures in frame order: every frame's channel figures, the mean
// spectra and the mean envelope.
struct channel_statistics_totals {
    int echo_column = 0;
    std::vector<channel_frame_statistics> frames;
    std::vector<double> psd_sum = std::vector<double>(std::size_t(mic_count) * spectrum_bins, 0.0);
    int spectrum_frames = 0;
    std::vector<double> envelope_sum = std::vector<double>(channel_samples, 0.0);
    std::vector<int> envelope_frames = std::vector<int>(channel_samples, 0);

    void add(const channel_statistics& s);
};
