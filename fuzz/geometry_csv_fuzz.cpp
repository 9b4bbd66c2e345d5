// The three geometry CSV readers ("MIC", "SP" and "LEAP" rows) on any file.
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
        // a refused file: message printed, the run would end
    }
    return 0;
}
