/*
 * Owns two viz windows and passes each frame's data on to the scene's drawing functions. The index
 * window is drawn only for frames that come with hand data.
 */
#include "scene/scene_viewer.h"

#include <opencv2/viz.hpp>

#include "scene/scene.h"

scene_viewer::scene_viewer(mic_array& mics, speaker_array& speakers)
    : mics_(mics),
      speakers_(speakers),
      array_window_(std::make_unique<cv::viz::Viz3d>("Array")),
      index_window_(std::make_unique<cv::viz::Viz3d>(cv::viz::getWindowByName("Array by index")))
{
}

scene_viewer::~scene_viewer() = default;

void scene_viewer::show_start_up_view(point_grid& grid)
{
    compose_start_up_view(*array_window_, mics_, speakers_, grid);
    array_window_->setFullScreen(false);
    array_window_->spin();
}

void scene_viewer::show(point_grid& grid, leap_frame_data* hands, float norm_max)
{
    // A null hands pointer selects the drawing call without hands, and the index window is left
    // untouched for that frame.
    if (!hands) {
        draw_all(*array_window_, mics_, speakers_, grid, norm_max);
        return;
    }
    draw_all(*array_window_, mics_, speakers_, grid, *hands, norm_max);
    draw_all_cubic(*index_window_, mics_, speakers_, grid, *hands, norm_max);
}

bool scene_viewer::stopped() { return array_window_->wasStopped(); }
