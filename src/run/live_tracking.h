// The live view's hand tracking (-l): a second client of the local
// hand-tracking service beside the recorder, with a listener of its own that
// keeps the newest tracking frame.
#pragma once

#include <memory>

#include "leap_record.h"

namespace Leap {
class Controller;
}
class SampleListener;
class frame_record_source;

struct tracking_snapshot {
    leap_frame_data_t record{};  // the newest tracking frame's hands; zero before the first
    bool has_frame = false;      // a tracking frame has come
    double age_s = 0.0;          // seconds since it came (when has_frame)
    bool service_connected = false;
};

class live_tracking {
public:
    live_tracking();   // connects in the background; retries while no service listens
    ~live_tracking();  // disconnects
    live_tracking(const live_tracking&) = delete;
    live_tracking& operator=(const live_tracking&) = delete;

    // The newest tracking frame and the service's state. Any thread.
    tracking_snapshot newest() const;

    // The listener as the receiver's record source, so that each frame
    // carries the record current when it completed.
    frame_record_source& record_source();

private:
    std::unique_ptr<SampleListener> listener_;
    std::unique_ptr<Leap::Controller> controller_;
};
