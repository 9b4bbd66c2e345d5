// array_simulator's option parser on any command line (words separated by
// NUL bytes): refused with a message, or settings within their limits.
#include <cstddef>
#include <cstdint>

#include "base/fatal_exit.h"
#include "fuzz_support.h"
#include "simulator_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz_support::command_line line("array_simulator", data, size);
    try {
        const simulator_options o = parse_simulator_options(line.argc(), line.argv.data());
        if (o.frames > simulator_max_frames || o.sim.frame_words == 0 ||
            o.sim.frame_words > simulator_max_frame_words || o.sim.burst_cycles < 1 || o.hand_class > 3)
            __builtin_trap();
    } catch (const fatal_exit&) {
        // refused with a message
    }
    return 0;
}
