// One worker's signal conditioning: a frame of PDM words -> decimated PCM ->
// band-passed echo window, normalised per channel -> the |s|, sign(s)*sqrt|s|
// and s^2 tables the beamformer consumes. Row c of every table is channel c.
// Column k of filtered/work/abs_tab/sqrt_tab/sq_tab is decimated sample
// max(170, start_offset) + k of the frame (192 kHz), for the default discards.
#pragma once

#include "array_stream.h"
#include "signal/channel_tables.h"

// The largest frame, max_frame_words (array_stream.h), is the one whose
// decimated samples fit the 2048-column tables: 25 * (2048 + cic_discard 20)
// + 24 words.

class data_processing {
public:
    bool use_bp1 = false;        // true: bp_iir_bp1 (elliptic high-pass); false: bp_iir_bp2
    int n_samples = 0;           // valid columns of filtered .. sq_tab; <= 0: the frame gave none
    unsigned int cic_discard = 20;  // decimator outputs dropped at the start of a frame
    unsigned int min_skip = 150;    // least filtered samples dropped at the start of a channel
    int_table pcm;          // 32 x 2048, decimated samples
    float_table filtered;   // 32 x 2048, band-passed echo window, per-channel peak normalised
    float_table work;       // 32 x 2048, copy of filtered
    float_table abs_tab;    // 32 x 2048, |s|
    float_table sqrt_tab;   // 32 x 2048, sign(s) * sqrt(|s|)
    float_table sq_tab;     // 32 x 2048, s * s
    int pcm_samples = 0;               // columns of pcm the last decimation stored
    float channel_peak[mic_count] = {};  // each channel's peak |band-passed sample| before normalising

    // All tables start zeroed.
    explicit data_processing(bool use_bp1_filter);

    // words: one frame, n_words PDM words; start_offset: from the recording header.
    // Fills the tables and sets n_samples. Drops max(min_skip, start_offset - cic_discard)
    // filtered samples. When nothing is left (n_samples <= 0, also for frames too
    // short for the decimator's discard) filtered .. sq_tab are left as they were
    // and the filters are not run; pcm holds what the decimator stored, if anything.
    // A frame of more than max_frame_words is truncated to its first 2048 samples
    // per channel (the frame loop refuses such frames before calling this).
    // A channel whose filtered samples are all zero gives rows of zeros.
    // Allocates nothing; touches only this object and the frame.
    void pdm_input(unsigned int* words, unsigned int n_words, unsigned int start_offset);

    // The last steps of pdm_input, on columns 0 .. count-1 (1 <= count <= 2048):
    // divides every row of filtered by its own peak magnitude (a row that is all
    // zero stays zero) and fills work, abs_tab, sqrt_tab and sq_tab from it.
    void normalise_and_derive(int count);
};
