// The reader of overlay_calibration.yaml on any file: refused or read, never
// handed to OpenCV's parsers unchecked.
#include <cstddef>
#include <cstdint>

#include "fatal_exit.h"
#include "fuzz_support.h"
#include "overlay_calibration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string path = fuzz_support::write_input(overlay_calibration_file, data, size);
    float upscale = 1.0f;
    int offset = 0;
    try {
        read_overlay_calibration(path.c_str(), upscale, offset);
    } catch (const fatal_exit&) {
        // refused with a message
    }
    return 0;
}
