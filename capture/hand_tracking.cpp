// Hand tracking for the capture driver: one controller on the local
// hand-tracking service and the one listener, whose record the receiver
// copies beside every completed frame.
#include "hand_tracking.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "leap/Leap.h"
#include "sample_listener.h"

// The run's listener. Its record is written by the tracker's thread and read
// by the receiver thread (cap_fn) and the main thread, under listener.mutex.
SampleListener listener;

namespace {

std::unique_ptr<Leap::Controller> controller;  // main thread only

}  // namespace

bool hand_tracking_available() { return true; }

void hand_tracking_open() { controller = std::make_unique<Leap::Controller>(); }

void hand_tracking_add_listener(bool background)
{
    controller->addListener(listener);
    if (background) controller->setPolicy(Leap::Controller::PolicyFlag(1));
}

bool hand_tracking_has_frame()
{
    std::lock_guard lock(listener.mutex);
    return listener.has_frame;
}

frame_record_source* hand_tracking_record_source()
{
    listener.print_stores = true;
    return &listener;
}

void hand_tracking_close() { controller.reset(); }
