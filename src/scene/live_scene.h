// The live view's 3D scene ("Array"): the array, the field of view, the
// imaged frame's voxels and the tracked hands, redrawn for every imaged frame
// without waiting for the user (the viewer's events are handled once per
// frame). The first frame puts the camera onto the whole scene. Main thread only.
#pragma once

#include <memory>

#include "scene/frame_scene.h"

class mic_array;
class speaker_array;
namespace cv::viz {
class Viz3d;
}

class live_scene : public frame_scene {
public:
    // Needs an X display with OpenGL; `mics` and `speakers` outlive the scene.
    live_scene(mic_array& mics, speaker_array& speakers);
    ~live_scene() override;

    // Returns at once after one round of the viewer's events.
    void show(point_grid& grid, leap_frame_data* hands, float norm_max) override;
    // The user closed the viewer (its keys q or e, or the window).
    bool stopped() override;

private:
    mic_array& mics_;
    speaker_array& speakers_;
    std::unique_ptr<cv::viz::Viz3d> window_;
    bool camera_placed_ = false;
};
