// The three geometry CSV readers ("MIC", "SP" and "LEAP" rows) on any file.
// A file they accept holds finite positions only.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "base/fatal_exit.h"
#include "fuzz_support.h"
#include "grid/geometry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string path = fuzz_support::write_input("array.csv", data, size);
    mic_array mics;
    speaker_array speakers;
    try {
        mics.readCSV({0, 0, 0}, path);
        speakers.readCSV({0, 0, 0}, path);
        readCSV({0, 0, 0}, path);
    } catch (const fatal_exit&) {
        return 0;  // a refused file: message printed, the run would end
    }
    const auto finite = [](float x, float y, float z) { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); };
    for (const array_element& m : mics.mics)
        if (!finite(m.x, m.y, m.z)) __builtin_trap();
    if (!finite(speakers.speaker.x, speakers.speaker.y, speakers.speaker.z) ||
        !finite(leap_origin.x, leap_origin.y, leap_origin.z))
        __builtin_trap();
    return 0;
}
