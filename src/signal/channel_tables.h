// Shape of the per-worker channel tables: 32 channels (bit c of a PDM word,
// row c of every table, microphone c) by 2048 samples at 192 kHz.
#pragma once

constexpr int mic_count = 32;  // channels per PDM word
constexpr int channel_samples = 2048;

using int_table = int[mic_count][channel_samples];
using float_table = float[mic_count][channel_samples];
