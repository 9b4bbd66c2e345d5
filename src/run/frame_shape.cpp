/*
 * Decides before a run whether a recording's frames can be imaged, and after each frame how deep
 * its volume may still go. The header check gets its minimum length from the discards held in the
 * conditioning object, and the depth only ever goes down.
 */
#include "run/frame_shape.h"

#include <climits>
#include <cstdio>
#include <thread>

#include "grid/frame_volume.h"

#include "signal/decimate.h"

unsigned long long shortest_useful_frame(const data_processing& dp, unsigned int start_offset)
{
    // The first comparison keeps the unsigned subtraction from wrapping. With cic_discard 10 and
    // min_skip 5, offset 40 skips 30 and needs 41 * cic_ratio words; offset 12 leaves 2, so
    // min_skip applies: 16 * cic_ratio.
    const unsigned long long skip = start_offset > dp.cic_discard && start_offset - dp.cic_discard > dp.min_skip
                                        ? start_offset - dp.cic_discard
                                        : dp.min_skip;
    return (skip + dp.cic_discard + 1) * cic_ratio;
}

bool header_is_usable(const recording_header& header, const std::string& name, const data_processing& dp)
{
    if (header.word_bytes != 4) {
        std::printf("ERROR: %s: PDM words of %u bytes, expected 4\n", name.c_str(), header.word_bytes);
        return false;
    }
    if (header.frame_words > max_frame_words) {
        std::printf("ERROR: %s: frames of %u words do not fit the channel tables (at most %u words)\n",
                    name.c_str(), header.frame_words, max_frame_words);
        return false;
    }
    // The engine counts frames in an int.
    if (header.frame_count > unsigned(INT_MAX)) {
        std::printf("ERROR: %s: frame count %u is out of range\n", name.c_str(), header.frame_count);
        return false;
    }
    const unsigned long long shortest = shortest_useful_frame(dp, header.start_offset);
    // An empty recording passes whatever its frame length.
    if (header.frame_count > 0 && header.frame_words < shortest) {
        std::printf("ERROR: %s: frames of %u words give no sample after the discards (start_offset %u "
                    "needs at least %llu words)\n",
                    name.c_str(), header.frame_words, header.start_offset, shortest);
        return false;
    }
    return true;
}

bool apply_depth_cut(frame_volume& volume, int y_limit, std::chrono::milliseconds pause)
{
    if (y_limit >= volume.y_steps) return false;
    std::printf("ERROR: dmas_cf out of range, limiting to %d y_steps\n", y_limit);
    if (pause.count() > 0) {
        // Buffered output could otherwise appear only after the pause.
        std::fflush(stdout);
        std::this_thread::sleep_for(pause);
    }
    volume.y_steps = y_limit;
    return true;
}
