// The reader of overlay_calibration.yaml on any file: refused or read, never
// handed to OpenCV's parsers unchecked. A file the shape check accepts must
// also be one OpenCV reads: the only refusal left for it is an offset beyond
// an int.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fatal_exit.h"
#include "fuzz_support.h"
#include "grid/overlay_calibration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string path = fuzz_support::write_input(overlay_calibration_file, data, size);
    std::string why;
    const bool plain = is_plain_file_storage(std::string(reinterpret_cast<const char*>(data), size), why);
    float upscale = 1.0f;
    int offset = 0;
    try {
        read_overlay_calibration(path.c_str(), upscale, offset);
    } catch (const fatal_exit& e) {
        const std::string message = e.what();
        if (plain && message.find("Overlay_Offset is out of the range of an int") == std::string::npos)
            __builtin_trap();  // the shape check let through a file OpenCV refuses
    }
    return 0;
}
