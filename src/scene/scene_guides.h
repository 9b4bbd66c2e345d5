// What the viewers add to a frame's scene so that it reads without a manual:
// labels at the axes' ends (mm in the array frame, cells by index), a ball
// at each tracked palm in the hand's colour with its name (the skeletons
// themselves are white in both hands), a yellow box with the value at the
// frame's strongest point, and a legend of the colours and keys. Their ids
// all begin with "guide " and never replace a widget of the scene itself.
#pragma once

#include <string>

#include "leap_record.h"

class frame_volume;
namespace cv::viz {
class Viz3d;
}

enum class scene_frame { array, grid_index };

// Adds the guides to the composed scene of `grid`; hands nullptr: none.
void add_scene_guides(cv::viz::Viz3d& window, scene_frame frame, const frame_volume& volume,
                      const leap_frame_data_t* hands, float norm_max);

// The legend's lines.
std::string scene_legend(scene_frame frame, const frame_volume& volume, float norm_max);
