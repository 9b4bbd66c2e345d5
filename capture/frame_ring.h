// The receiver's ring of frame slots, handed from one producer (the receiver
// thread) to one consumer (the capture driver or the live view) in the order
// they completed. The consumer holds the slot it claimed last until its next
// claim; the producer never writes a slot that is waiting or held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "leap_record.h"

// One completed frame and what was stored beside it as it completed.
struct frame_slot {
    std::unique_ptr<unsigned char[]> bytes;  // the frame, frame_bytes() long
    uint32_t gid = 0;
    leap_frame_data_t record{};  // the hand-tracking record current at completion (cap_fn)
    double record_age_s = 0.0;   // how old that record was then, seconds
    std::chrono::steady_clock::time_point completed_at{};
};

class frame_ring {
public:
    // Set-up, before the producer starts: `slots` slots of `frame_bytes`
    // bytes each (contents undefined), all free.
    void allocate(int slots, int frame_bytes);
    int size() const { return int(slots_.size()); }
    int frame_bytes() const { return frame_bytes_; }

    // Producer thread only: the slot being filled, and its index.
    frame_slot& producer_slot() { return slots_[std::size_t(write_index_)]; }
    int producer_index() const { return write_index_; }
    // Producer thread only: hands the filled slot over and moves on to the
    // next, unless that would leave no free slot (every other one waits or is
    // held); then the frame is dropped, counted, and the slot filled again.
    // True when handed over; `first_drop` tells the first drop of the run.
    bool hand_over(bool& first_drop);

    // Consumer thread only: claims the oldest frame handed over and not yet
    // claimed and returns its index, or -1 when there is none. The slot stays
    // untouched by the producer until the next claim.
    int claim();
    // Consumer thread only: waits up to `timeout` for a frame and claims it;
    // -1 when none came, or at once when `producer_running` is clear.
    int wait_claim(std::chrono::milliseconds timeout, const std::atomic<bool>& producer_running);
    // Consumer thread only: the slot it claimed (index from claim).
    const frame_slot& slot(int index) const { return slots_[std::size_t(index)]; }

    // Any thread: wakes a consumer waiting in wait_claim (the producer ended).
    void wake_consumer();
    // Any thread: frames handed over, claimed, and dropped with the ring full.
    uint64_t handed() const;
    uint64_t claimed() const;
    uint64_t dropped() const;

private:
    std::vector<frame_slot> slots_;
    int frame_bytes_ = 0;
    int write_index_ = 0;  // producer only
    mutable std::mutex lock_;  // guards the counts: the producer's test-and-hand-over and the consumer's claim
    std::condition_variable handed_over_;
    uint64_t handed_ = 0;   // frame k lies in slot k % size()
    uint64_t claimed_ = 0;
    uint64_t dropped_ = 0;

    int claim_locked();
};
