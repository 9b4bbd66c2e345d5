// The grid configuration reader on any file; a grid it accepts is built (when
// small enough to be quick) and its slice image drawn at full depth and at
// depth 1, as the preview would after the frame loop lowered it.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

#include "base/fatal_exit.h"
#include "fuzz_support.h"
#include "grid/grid_config.h"
#include "grid/frame_volume.h"
#include "grid/point_grid.h"

namespace {

constexpr long long quick_grid_points = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string path = fuzz_support::write_input("grid.txt", data, size);
    gridConfig config;
    try {
        config.fromFile(path.c_str());
    } catch (const fatal_exit&) {
        return 0;  // refused with a message
    }
    if (!config.limit_violation().empty()) __builtin_trap();  // accepted outside the limits

    mic_array mics;
    speaker_array speakers;
    auto grid = std::make_shared<point_grid>();
    const long long x_steps = 2LL * std::llround(std::fabs(config.x_min) / config.xz_step) + 1;
    const long long z_steps = 2LL * std::llround(std::fabs(config.z_min) / config.xz_step) + 1;
    const long long y_steps = std::llround(config.y_range / config.y_step);
    if (x_steps * y_steps * z_steps > quick_grid_points) return 0;
    try {
        grid->init(mics, speakers, config);
    } catch (const fatal_exit&) {
        return 0;  // distance type refused
    }
    frame_volume volume(grid);
    for (int depth : {grid->y_steps, 1}) {
        volume.y_steps = depth;
        for (int iz : {0, volume.z_steps - 1}) {
            cv::Mat image;
            volume.get_hcut(image, iz, frame_volume::result_plane::log_compressed, 1.0f);
            if (image.empty()) __builtin_trap();
        }
    }
    return 0;
}
