// When the simulator's tracker sends its frames: one as soon as the hands
// change (at every array frame while the scene streams) and, between two
// changes, evenly spaced frames that keep the tracker's own rate on average:
// a change interval T gets about T x rate frames (fractions carried over to
// the next intervals), at least the one at the change. Without regular
// changes (none for a second) frames go out every 1 / rate. Times are seconds on one steady clock; no clock is read here.
#pragma once

class tracking_schedule {
public:
    explicit tracking_schedule(double frames_per_second);

    // The hands changed at t: a frame is due at once.
    void hands_changed(double t);
    // A frame went out at t.
    void frame_sent(double t);
    // When the next frame is due; a time at or before now means at once.
    double next_frame() const { return next_; }

private:
    double period_;             // 1 / rate
    double last_change_ = -1.0;  // time of the last change; < 0 before the first
    double change_interval_ = 0.0;  // between the last two changes; 0 when not regular
    int per_change_ = 0;        // frames in this change interval; 0 when free-running
    double credit_ = 0.0;       // fraction of a frame carried to the next interval
    int sent_since_change_ = 0;
    double next_ = 0.0;
};
