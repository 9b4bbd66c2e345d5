/*
 * Keeps a listener attached to the hand-tracking controller for the object's lifetime and hands
 * out copies of its newest frame under the listener's mutex.
 */
#include "run/live_tracking.h"

#include <chrono>
#include <mutex>

#include "leap/Leap.h"
#include "sample_listener.h"

live_tracking::live_tracking()
    : listener_(std::make_unique<SampleListener>()), controller_(std::make_unique<Leap::Controller>())
{
    controller_->addListener(*listener_);
}

live_tracking::~live_tracking()
{
    // Detached first, so that the controller no longer refers to the listener while both are torn
    // down.
    controller_->removeListener(*listener_);
    controller_.reset();
}

tracking_snapshot live_tracking::newest() const
{
    tracking_snapshot s;
    s.service_connected = controller_->isServiceConnected();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(listener_->mutex);
    s.record = listener_->record;
    s.has_frame = listener_->has_frame;
    if (s.has_frame) s.age_s = std::chrono::duration<double>(now - listener_->frame_time).count();
    return s;
}

frame_record_source& live_tracking::record_source() { return *listener_; }
