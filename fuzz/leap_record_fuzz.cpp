// The hand-record reader and the dataset export on any <prefix>_leap.txt:
// up to eight frames' records are read and exported against a small grid.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/fatal_exit.h"
#include "fuzz_support.h"
#include "grid/geometry.h"
#include "grid/grid_config.h"
#include "export/leap_frame_data.h"
#include "grid/frame_volume.h"
#include "grid/point_grid.h"

namespace {

constexpr int frames = 8;

frame_volume& small_volume()
{
    static frame_volume volume = [] {
        gridConfig config = fuzz_support::small_grid_config(-10.0f);  // 5 x 3 rays of 10 depths
        mic_array mics;
        speaker_array speakers;
        auto grid = std::make_shared<point_grid>();
        grid->init(mics, speakers, config);
        return frame_volume(grid);
    }();
    return volume;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const fuzz_support::in_scratch_dir here;
    const frame_volume& volume = small_volume();
    const std::string path = fuzz_support::write_input("array_leap.txt", data, size);
    std::FILE* hand_file = std::fopen(path.c_str(), "rt");
    if (hand_file == nullptr) __builtin_trap();
    leap_frame_data hand_record;
    try {
        for (int f = 0; f < frames; ++f) {
            hand_record.read_record(hand_file, f);
            hand_record.export_data_to_classes(volume);
        }
    } catch (const fatal_exit&) {
        // the dataset could not be written: message printed
    }
    std::fclose(hand_file);
    return 0;
}
