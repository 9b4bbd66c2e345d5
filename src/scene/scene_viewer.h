// The two 3D viewers of a run, "Array" (array frame) and "Array by index"
// (grid indices), each scene with its guides (scene_guides.h) and, at the
// first frame, the camera framing the whole scene. Creating them needs an X
// display that answers.
#pragma once

#include <memory>

#include "scene/frame_scene.h"

class mic_array;
class speaker_array;
namespace cv::viz {
class Viz3d;
}

class scene_viewer : public frame_scene {
public:
    // Draws the head from `mics` and `speakers`, which outlive the viewer.
    scene_viewer(mic_array& mics, speaker_array& speakers);
    ~scene_viewer() override;

    // Microphones, speaker and the grid's outline in "Array", not full
    // screen, framed whole, until the user leaves the viewer.
    void show_start_up_view(point_grid& grid);

    void show(point_grid& grid, leap_frame_data* hands, float norm_max) override;
    bool stopped() override;

private:
    mic_array& mics_;
    speaker_array& speakers_;
    std::unique_ptr<cv::viz::Viz3d> array_window_;
    std::unique_ptr<cv::viz::Viz3d> index_window_;
    bool array_camera_placed_ = false;  // the first frame's scene was framed whole
    bool index_camera_placed_ = false;
};
