#include "scene/scene_viewer.h"

#include <opencv2/viz.hpp>

#include "export/leap_frame_data.h"
#include "scene/scene.h"
#include "scene/scene_guides.h"

scene_viewer::scene_viewer(mic_array& mics, speaker_array& speakers, scene_pace pace)
    : mics_(mics), speakers_(speakers), pace_(pace), array_window_(std::make_unique<cv::viz::Viz3d>("Array"))
{
    if (pace_ == scene_pace::live)
        array_window_->setFullScreen(false);
    else
        index_window_ = std::make_unique<cv::viz::Viz3d>(cv::viz::getWindowByName("Array by index"));
}

scene_viewer::~scene_viewer() = default;

void scene_viewer::show_start_up_view(const point_grid& grid)
{
    compose_start_up_view(*array_window_, mics_, speakers_, grid);
    array_window_->setFullScreen(false);
    array_window_->resetCamera();
    array_window_->spin();
}

void scene_viewer::show(const frame_volume& volume, leap_frame_data* hands, float norm_max)
{
    // The scene functions' scenes, with the guides added before each viewer
    // shows them. The viewer's own first camera sits among the microphone
    // tiles; the reset at each window's first scene frames everything
    // composed: array, field of view and hands (r does it again).
    if (hands)
        compose_all(*array_window_, mics_, speakers_, volume, *hands, norm_max);
    else
        compose_all(*array_window_, mics_, speakers_, volume, norm_max);
    add_scene_guides(*array_window_, scene_frame::array, volume, hands, norm_max);
    if (!camera_placed_) {
        array_window_->resetCamera();
        camera_placed_ = true;
    }
    if (pace_ == scene_pace::live) {
        array_window_->spinOnce(1, true);
        return;
    }
    array_window_->spin();
    if (!hands) return;
    compose_all_cubic(*index_window_, mics_, speakers_, volume, *hands, norm_max);
    add_scene_guides(*index_window_, scene_frame::grid_index, volume, hands, norm_max);
    if (!index_camera_placed_) {
        index_window_->resetCamera();
        index_camera_placed_ = true;
    }
    index_window_->spin();
}

bool scene_viewer::stopped() { return array_window_->wasStopped(); }
