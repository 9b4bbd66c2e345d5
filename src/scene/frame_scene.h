// What the frame loop shows in 3D when the 3D view is on. Runs on the main
// thread only, while no worker writes the volume shown.
#pragma once

class leap_frame_data;
class frame_volume;

class frame_scene {
public:
    virtual ~frame_scene() = default;
    // The array-frame scene of `grid`; with a hand record also its hands,
    // followed by the grid-index scene. Returns when the user has left each
    // viewer.
    virtual void show(const frame_volume& volume, leap_frame_data* hands, float norm_max) = 0;
    // The array-frame viewer reports that it was stopped: the loop ends.
    virtual bool stopped() = 0;
};
