/*
 * Moves the recording header between memory and file as one raw 16-byte block.
 */
#include "recording_header.h"

#include <bit>

static_assert(std::endian::native == std::endian::little,
              "the recording is little-endian and is read and written in place");

bool read_recording_header(std::FILE* file, recording_header& header)
{
    // With one item of 16 bytes, fread returns 0 on a short read.
    return std::fread(&header, sizeof header, 1, file) == 1;
}

bool write_recording_header(std::FILE* file, const recording_header& header)
{
    return std::fwrite(&header, sizeof header, 1, file) == 1;
}
