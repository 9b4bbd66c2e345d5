// What the frame loop shows between a batch's beamforming and its exports.
// Runs on the main thread only, while no worker uses the grids.
#pragma once

class point_grid;

class frame_preview {
public:
    virtual ~frame_preview() = default;
    // One frame of the batch, in order, scaled to the run's norm_max.
    virtual void show(point_grid& grid, float norm_max) = 0;
    // After the batch's last frame.
    virtual void end_batch() = 0;
    // After the loop: completes the video and closes the windows.
    virtual void close() = 0;
};
