/*
 * Shares a batch's beamforming through one atomic counter of work items, with two more atomics per
 * frame: a state that workers sleep on and a countdown of tiles. start resets them with relaxed
 * stores, so it must finish before the batch's threads run. Each frame then needs frame_ready or
 * frame_missing, or beamform waits on it forever.
 */
#include "run/shared_batch.h"

shared_batch::shared_batch(int workers)
    : state_(new std::atomic<int>[std::size_t(workers)]), tiles_left_(new std::atomic<int>[std::size_t(workers)])
{
}

void shared_batch::start(int frames, int tiles_per_frame)
{
    frames_ = frames;
    tiles_per_frame_ = tiles_per_frame;
    next_item_.store(0, std::memory_order_relaxed);
    for (int i = 0; i < frames; ++i) {
        state_[i].store(pending, std::memory_order_relaxed);
        tiles_left_[i].store(tiles_per_frame, std::memory_order_relaxed);
    }
}

void shared_batch::frame_ready(int i)
{
    // The release pairs with the acquire in beamform, so a worker that sees ready also sees the
    // workspace as it was filled before this call.
    state_[i].store(ready, std::memory_order_release);
    state_[i].notify_all();
}

void shared_batch::frame_missing(int i)
{
    state_[i].store(missing, std::memory_order_release);
    state_[i].notify_all();
}

void shared_batch::beamform(std::vector<beamform_workspace>& workspaces, std::vector<int>& y_limit)
{
    // Rounds up so that a short last group counts: 7 frames at 5 per pass give 2 groups, and with
    // 4 tiles each 8 items. Item 6 is then tile 2 of frames 5 and 6.
    const int groups = (frames_ + frames_per_pass - 1) / frames_per_pass;
    const int items = groups * tiles_per_frame_;
    for (int item = next_item_.fetch_add(1, std::memory_order_relaxed); item < items;
         item = next_item_.fetch_add(1, std::memory_order_relaxed)) {
        const int first = item / tiles_per_frame_ * frames_per_pass;
        const int tile = item % tiles_per_frame_;
        for (int i = first; i < frames_ && i < first + frames_per_pass; ++i) {
            state_[i].wait(pending, std::memory_order_acquire);
            // A missing frame's countdown is not touched, so end_frame does not run for it and its
            // y_limit entry keeps its old value.
            if (state_[i].load(std::memory_order_acquire) != ready) continue;
            workspaces[i].beamform_tiles(tile, tile + 1);
            // The last tile's worker sees every other tile's results (acq_rel).
            if (tiles_left_[i].fetch_sub(1, std::memory_order_acq_rel) == 1) workspaces[i].end_frame(y_limit[i]);
        }
    }
}
