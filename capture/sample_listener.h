// The recorder's hand-tracking listener: keeps the newest tracking frame's
// hands as one record (leap_record.h), which the receiver's frame hook copies
// beside every completed array frame.
#pragma once

#include <chrono>
#include <mutex>

#include "leap/Leap.h"
#include "leap_record.h"
#include "mc_joint_capture.h"

// Also the receiver's record source: each completed frame gets a copy of
// the newest record.
class SampleListener : public Leap::Listener, public frame_record_source {
public:
    // Guards record and frame_time. Writer: onFrame on the tracker's thread.
    // Readers: the frame hook on the receiver thread (copies record) and the
    // driver on the main thread (frame_id, frame_time).
    std::mutex mutex;
    // The newest tracking frame's hands; all zero before the first frame.
    leap_frame_data_t record{};
    // When onFrame last filled record; the clock's epoch before the first frame.
    std::chrono::steady_clock::time_point frame_time{};
    // Set by the first tracking frame. The record's frame_id holds only the
    // low 32 bits of the tracker's id, which may be 0 for a valid frame.
    bool has_frame = false;
    // store_record prints "Leap Frame Id: <id>" and "Leap data stored to
    // buffer <k>" (the recorder's log). Set before the receiver starts.
    bool print_stores = false;

    // Under the mutex: copies record into slot; its age in seconds then
    // (infinite before the first tracking frame). Any thread.
    double store_record(leap_frame_data_t& slot, int write_index) override;

    void onInit(const Leap::Controller& controller) override;
    void onConnect(const Leap::Controller& controller) override;
    void onDisconnect(const Leap::Controller& controller) override;
    void onExit(const Leap::Controller& controller) override;
    // Zeroes and refills record from controller.frame(0) in one critical section.
    void onFrame(const Leap::Controller& controller) override;
    void onFocusGained(const Leap::Controller& controller) override;
    void onFocusLost(const Leap::Controller& controller) override;
    void onServiceConnect(const Leap::Controller& controller) override;
    void onServiceDisconnect(const Leap::Controller& controller) override;
    void onDeviceChange(const Leap::Controller& controller) override;
};

// The record onFrame stores for frame: frame_id (low 32 bits), hand_count,
// and the slots filled as the listener fills them.
leap_frame_data_t record_from_frame(const Leap::Frame& frame);
