#include "tracking_schedule.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double longest_regular_interval_s = 1.0;
}

tracking_schedule::tracking_schedule(double frames_per_second) : period_(1.0 / frames_per_second) {}

void tracking_schedule::hands_changed(double t)
{
    const double interval = last_change_ >= 0.0 ? t - last_change_ : 0.0;
    change_interval_ = interval > 0.0 && interval < longest_regular_interval_s ? interval : 0.0;
    // Frames owed by the tracker's rate, carried over from interval to
    // interval, so that the rate holds on average; never less than one per
    // change, and no debt from intervals shorter than the period.
    if (change_interval_ > 0.0) {
        credit_ += change_interval_ / period_;
        per_change_ = std::max(1, int(std::floor(credit_)));
        credit_ = std::max(0.0, credit_ - per_change_);
    } else {
        per_change_ = 0;
        credit_ = 0.0;
    }
    last_change_ = t;
    sent_since_change_ = 0;
    next_ = t;
}

void tracking_schedule::frame_sent(double t)
{
    ++sent_since_change_;
    if (per_change_ > 0 && t < last_change_ + change_interval_) {
        const double spacing = change_interval_ / per_change_;
        // The last frame of the interval waits for the next change, or for
        // half a spacing more when that change is late.
        next_ = sent_since_change_ < per_change_ ? last_change_ + sent_since_change_ * spacing
                                                 : last_change_ + change_interval_ + spacing / 2.0;
        return;
    }
    // Free-running: no regular changes, or the expected change is overdue.
    per_change_ = 0;
    next_ = t + period_;
}
