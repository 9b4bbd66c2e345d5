#include "frame_ring.h"

void frame_ring::allocate(int slots, int frame_bytes)
{
    frame_bytes_ = frame_bytes;
    slots_.clear();
    slots_.resize(std::size_t(slots));
    // Left unwritten: a slot is handed over only when every byte of its frame
    // has arrived, and touching the whole ring (32 MiB) here would hold the
    // receiver up at the first frames while their datagrams wait.
    for (frame_slot& s : slots_) s.bytes = std::make_unique_for_overwrite<unsigned char[]>(std::size_t(frame_bytes));
    write_index_ = 0;
    std::lock_guard<std::mutex> hold(lock_);
    handed_ = claimed_ = dropped_ = 0;
}

bool frame_ring::hand_over(bool& first_drop)
{
    first_drop = false;
    bool handed = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Slots in use after this hand-over: the waiting frames, the one the
        // consumer holds and the next one to fill.
        const uint64_t held = claimed_ > 0 ? 1 : 0;
        if (handed_ + 1 - claimed_ + held + 1 <= uint64_t(slots_.size())) {
            ++handed_;
            write_index_ = int(handed_ % uint64_t(slots_.size()));
            handed = true;
        } else {
            first_drop = dropped_++ == 0;
        }
    }
    if (handed) handed_over_.notify_one();
    return handed;
}

int frame_ring::claim_locked()
{
    if (claimed_ == handed_) return -1;
    const int index = int(claimed_ % uint64_t(slots_.size()));
    ++claimed_;
    return index;
}

int frame_ring::claim()
{
    std::lock_guard<std::mutex> hold(lock_);
    return claim_locked();
}

int frame_ring::wait_claim(std::chrono::milliseconds timeout, const std::atomic<bool>& producer_running)
{
    std::unique_lock<std::mutex> hold(lock_);
    handed_over_.wait_for(hold, timeout, [&] {
        return claimed_ != handed_ || !producer_running.load(std::memory_order_acquire);
    });
    return claim_locked();
}

void frame_ring::wake_consumer()
{
    { std::lock_guard<std::mutex> hold(lock_); }
    handed_over_.notify_all();
}

uint64_t frame_ring::handed() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return handed_;
}

uint64_t frame_ring::claimed() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return claimed_;
}

uint64_t frame_ring::dropped() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return dropped_;
}
