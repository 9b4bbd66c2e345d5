#include "run/shared_batch.h"

shared_batch::shared_batch(int workers)
    : state_(new std::atomic<int>[std::size_t(workers)]), tiles_left_(new std::atomic<int>[std::size_t(workers)])
{
}

void shared_batch::start(int frames, int tiles_per_frame)
{
    frames_ = frames;
    tiles_per_frame_ = tiles_per_frame;
    next_tile_.store(0, std::memory_order_relaxed);
    for (int i = 0; i < frames; ++i) {
        state_[i].store(pending, std::memory_order_relaxed);
        tiles_left_[i].store(tiles_per_frame, std::memory_order_relaxed);
    }
}

void shared_batch::frame_ready(int i)
{
    state_[i].store(ready, std::memory_order_release);
    state_[i].notify_all();
}

void shared_batch::frame_missing(int i)
{
    state_[i].store(missing, std::memory_order_release);
    state_[i].notify_all();
}

void shared_batch::beamform(std::vector<point_grid>& grids, std::vector<int>& y_limit)
{
    const int tiles = frames_ * tiles_per_frame_;
    for (int t = next_tile_.fetch_add(1, std::memory_order_relaxed); t < tiles;
         t = next_tile_.fetch_add(1, std::memory_order_relaxed)) {
        const int i = t / tiles_per_frame_;
        state_[i].wait(pending, std::memory_order_acquire);
        if (state_[i].load(std::memory_order_acquire) != ready) continue;
        const int tile = t % tiles_per_frame_;
        grids[i].beamform_tiles(tile, tile + 1);
        // The last tile's worker sees every other tile's results (acq_rel).
        if (tiles_left_[i].fetch_sub(1, std::memory_order_acq_rel) == 1) grids[i].end_frame(y_limit[i]);
    }
}
