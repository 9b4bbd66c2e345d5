// The 16-byte header at the start of <prefix>_data.raw, shared by the
// recorder (writer) and the imager (reader). All fields little-endian u32.
#pragma once

#include <cstdint>
#include <cstdio>

struct recording_header {
    uint32_t word_bytes;    // bytes per PDM word; always 4
    uint32_t frame_words;   // PDM words per frame (4.8 MHz clock periods)
    uint32_t frame_count;   // frames announced (requested by the capture)
    uint32_t start_offset;  // decimated sample (192 kHz) where the echo window starts
};
static_assert(sizeof(recording_header) == 16, "the recording header is 16 bytes on disk");

// Frames follow the header without gap: frame f starts at this byte offset.
constexpr long long recording_frame_offset(uint32_t frame_words, long long f)
{
    return 16 + f * 4LL * frame_words;
}

// Reads the header in one 16-byte read; false when the file holds fewer bytes.
bool read_recording_header(std::FILE* file, recording_header& header);

// Writes the header in one 16-byte write; false on a short write.
bool write_recording_header(std::FILE* file, const recording_header& header);
