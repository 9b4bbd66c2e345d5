// Fourth-order CIC decimator, ratio 25: the 32 one-bit PDM streams of a frame
// (bit c of every word is channel c; a 1 stands for +1, a 0 for -1) at 4.8 MHz
// become 32 rows of integer PCM at 192 kHz. One output per complete group of
// 25 words, after words 24, 49, 74, ...; an incomplete last group gives none.
// Results equal those of 21-bit two's-complement registers (every sum taken
// modulo 2^21); the outputs are exact (|output| <= 25^4 = 390,625). Filter
// state starts at zero on every call.
#pragma once

#include "signal/channel_tables.h"

constexpr unsigned int cic_ratio = 25;       // PDM words per output sample
constexpr int cic_full_scale = 390625;       // 25^4: output of a constant input

// words: n_words PDM words in time order. out: 32 x 2048, row c = channel c.
// Drops the first `discard` outputs and stores the following ones from column 0.
// Returns floor(n_words / 25) - discard, the number of samples stored per
// channel; zero or negative (nothing stored) when the frame yields no more than
// `discard` outputs. The table is never overrun: at most 2048 columns are
// stored, a longer frame is truncated there and the result is then 2048.
// Note: an `int` lvalue as last argument selects the peak form below.
int decimate(unsigned int* words, int (*out)[channel_samples], unsigned int n_words,
             unsigned int discard);

// Same decimator without discard: stores from column 0 and stops after the
// 2048th output. Returns the number of samples stored per channel (<= 2048);
// peak = the largest |output| stored over all 32 channels (0 when none).
int decimate(unsigned int* words, int (*out)[channel_samples], unsigned int n_words,
             int& peak);
