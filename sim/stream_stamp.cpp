/*
 * Reads the monotonic clock in 100 us ticks and writes stamps over a frame's first bytes, low byte
 * first.
 */
#include "stream_stamp.h"

#include <time.h>

uint64_t stamp_ticks_now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 10000u + uint64_t(t.tv_nsec) / 100000u;
}

void stamp_frame(unsigned char* frame, uint32_t frame_bytes, uint32_t number, uint32_t ticks)
{
    const uint32_t words[stamp_words] = {number, ticks};
    // A word that does not fit whole is left out: a 6-byte frame gets only the number.
    for (uint32_t w = 0; w < stamp_words && 4 * w + 4 <= frame_bytes; ++w)
        for (uint32_t i = 0; i < 4; ++i) frame[4 * w + i] = (unsigned char)(words[w] >> (8 * i));
}
