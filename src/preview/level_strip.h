// The live window's strip of microphone levels: each channel's band-passed
// peak over the last frames, in dB re the median channel, as a row of 32
// coloured cells, so that a dead or stuck microphone (no band-passed signal)
// shows while recording.
#pragma once

#include <opencv2/core/mat.hpp>

#include "signal/channel_tables.h"

// A channel this far below the median, or without signal, is marked.
constexpr float low_level_db = -20.0f;

class channel_levels {
public:
    static constexpr int frames = 8;  // the levels are means over this many frames

    // One frame's mic_count band-passed peaks (data_processing::channel_peak).
    void add(const float* peaks);

    // dB re the median channel of the mean peaks; -infinity for a channel
    // without signal; all 0 when no frame was added or every channel is silent.
    void levels_db(float out[mic_count]) const;

private:
    float peaks_[frames][mic_count] = {};
    int count_ = 0;  // frames added, up to `frames`
    int next_ = 0;
};

// The strip, `width` pixels wide: one cell per channel coloured on the JET
// map from -24 dB (blue) to +6 dB (red), low channels black with a red cross,
// channel numbers below, and a line naming the low ones.
cv::Mat level_strip(const float level_db[mic_count], int width);

// Pixel rectangle of channel c's cell in a strip of `width` pixels.
cv::Rect level_cell(int c, int width);
