// The channel statistics of a run, written beside the dataset's volumes and
// labels, for the data-quality report:
//   dataset/channel_stats.csv     frame,channel,zeros_share,ones_share,rms,peak,
//                                 echo_rms
//                                 (one line per exported frame and channel)
//   dataset/recording_stats.json  the array, the grid, the mean spectra of the
//                                 decimated channels and the mean echo envelope
// Levels are fractions of the decimator's full scale; positions in mm.
#pragma once

#include <string>
#include <vector>

#include "grid/geometry.h"
#include "grid/frame_volume.h"
#include "signal/channel_statistics.h"

// Writes both files into folder (each through a temporary name, renamed when
// complete); false when either could not be written.
bool write_recording_statistics(const std::string& folder, const channel_statistics_totals& totals,
                                const frame_volume& volume, const mic_array& mics, const speaker_array& speakers,
                                bool use_bp1);

// recording_stats.json's text, for the compact dataset's file.
std::string recording_statistics_json(const channel_statistics_totals& totals, const frame_volume& volume,
                                      const mic_array& mics, const speaker_array& speakers, bool use_bp1);

// channel_stats.csv's values as rows of frame x 32 channels x (zeros_share,
// ones_share, rms, peak, echo_rms).
std::vector<float> channel_statistics_rows(const channel_statistics_totals& totals);
