// The 3D view of a run. A recording's (scene_pace::wait_for_user) has two
// viewers, "Array" (array frame) and "Array by index" (grid indices), and
// each shown frame waits until the user leaves them. The live view's
// (scene_pace::live) has "Array" alone, redrawn for every imaged frame
// without waiting (its events handled once per frame). Each window's first
// scene puts the camera onto the whole scene, and every scene carries the
// guides of scene_guides.h. Creating either needs an X display that answers
// (with OpenGL). Main thread only.
#pragma once

#include <memory>

#include "scene/frame_scene.h"

class mic_array;
class point_grid;
class speaker_array;
namespace cv::viz {
class Viz3d;
}

enum class scene_pace { wait_for_user, live };

class scene_viewer : public frame_scene {
public:
    // Draws the head from `mics` and `speakers`, which outlive the viewer.
    scene_viewer(mic_array& mics, speaker_array& speakers, scene_pace pace);
    ~scene_viewer() override;

    // Microphones, speaker and the grid's outline in "Array", not full
    // screen, framed whole, until the user leaves the viewer.
    void show_start_up_view(const point_grid& grid);

    void show(const frame_volume& volume, leap_frame_data* hands, float norm_max) override;
    // The user closed "Array" (its keys q or e, or the window).
    bool stopped() override;

private:
    mic_array& mics_;
    speaker_array& speakers_;
    scene_pace pace_;
    std::unique_ptr<cv::viz::Viz3d> array_window_;
    std::unique_ptr<cv::viz::Viz3d> index_window_;  // wait_for_user only
    bool camera_placed_ = false;        // "Array" showed its first scene, framed whole
    bool index_camera_placed_ = false;  // the same for "Array by index"
};
