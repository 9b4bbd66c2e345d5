// Fourth-order IIR filters for the decimated channels (192 kHz): each a cascade
// of two direct-form-II biquads g * (1 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2)
// in single precision, state cleared for every channel of every call.
//   bp_iir_bp2: Butterworth band-pass 35-45 kHz (the default).
//   bp_iir_bp1: elliptic high-pass, pass band 30-96 kHz, >= 80 dB stop band below 7.6 kHz.
#pragma once

#include "signal/channel_tables.h"

// in: 32 x 2048, columns 0 .. n-1 valid. out: 32 x 2048.
// For every channel runs the cascade over in[c][0 .. n-1], drops the outputs
// of the first `skip` inputs and stores the output of input k in out[c][k - skip].
// Returns n - skip, the samples stored per channel; zero or negative when
// n <= skip, and then nothing is stored. Columns from n - skip on are not touched.
// n is capped at 2048, the table width.
// filter false: no filtering; the converted input in[c][k] goes to out[c][k - skip]
// with the same skip and result.
int bp_iir_bp1(int (*in)[channel_samples], float (*out)[channel_samples], unsigned int skip,
               unsigned int n, bool filter);
int bp_iir_bp2(int (*in)[channel_samples], float (*out)[channel_samples], unsigned int skip,
               unsigned int n, bool filter);
