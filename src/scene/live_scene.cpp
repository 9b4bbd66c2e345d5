#include "scene/live_scene.h"

#include <opencv2/viz.hpp>

#include "export/leap_frame_data.h"
#include "scene/scene.h"
#include "scene/scene_guides.h"

live_scene::live_scene(mic_array& mics, speaker_array& speakers)
    : mics_(mics), speakers_(speakers), window_(std::make_unique<cv::viz::Viz3d>("Array"))
{
    window_->setFullScreen(false);
}

live_scene::~live_scene() = default;

void live_scene::show(point_grid& grid, leap_frame_data* hands, float norm_max)
{
    if (hands)
        compose_all(*window_, mics_, speakers_, grid, *hands, norm_max);
    else
        compose_all(*window_, mics_, speakers_, grid, norm_max);
    add_scene_guides(*window_, scene_frame::array, grid, hands, norm_max);
    // The viewer's own first camera sits among the microphone tiles; the
    // reset frames everything composed: array, field of view and hands.
    if (!camera_placed_) {
        window_->resetCamera();
        camera_placed_ = true;
    }
    window_->spinOnce(1, true);
}

bool live_scene::stopped() { return window_->wasStopped(); }
