// One batch's beamforming shared by all its workers: once worker i has
// conditioned frame i into workspace i (begin_frame), every worker takes the
// batch's work in turn: a tile of the rays for a group of frames_per_pass
// frames, groups one after the other. The workers then share a few frames in
// the cache, and a tile's delays, read from memory once, serve every frame of
// its group. Whoever computes a frame's last tile finishes that frame
// (end_frame, y_limit). A worker that is slowed down holds up only the work
// it has taken.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "grid/beamform_workspace.h"

class shared_batch {
public:
    explicit shared_batch(int workers);

    // Before the batch's threads start (on the thread that starts them):
    // frames 0 ... frames - 1, each of tiles_per_frame tiles.
    void start(int frames, int tiles_per_frame);
    // Frame i is in its workspace (begin_frame done).
    void frame_ready(int i);
    // Frame i will not come (the recording ended): its tiles are skipped.
    void frame_missing(int i);
    // Takes tiles until none is left; frame i's tiles of workspaces[i], its
    // depth limit into y_limit[i].
    void beamform(std::vector<beamform_workspace>& workspaces, std::vector<int>& y_limit);

private:
    static constexpr int frames_per_pass = 5;
    enum : int { pending, ready, missing };
    int frames_ = 0;
    int tiles_per_frame_ = 1;
    std::atomic<int> next_item_{0};                  // batch-wide: group * tiles_per_frame + tile
    std::unique_ptr<std::atomic<int>[]> state_;      // per frame: pending, ready or missing
    std::unique_ptr<std::atomic<int>[]> tiles_left_; // per frame: tiles not yet computed
};
