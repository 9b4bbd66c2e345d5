// The simulator's tracker timing on a simulated clock: a frame at every
// change of the hands, and a tracker-like rate whatever the array's rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tracking_schedule.h"

namespace {

struct timeline {
    std::vector<double> frames;   // s
    std::vector<double> changes;  // s
};

// Changes every `interval` s (0: none) until `changes_end`, frames as the
// schedule asks, over [0, duration).
timeline simulate(double rate, double interval, double changes_end, double duration)
{
    tracking_schedule s(rate);
    timeline out;
    const double never = std::numeric_limits<double>::infinity();
    double next_change = interval > 0.0 ? 0.0 : never;
    double t = 0.0;
    for (;;) {
        t = std::min(next_change, std::max(s.next_frame(), t));
        if (t >= duration) break;
        if (t == next_change) {
            s.hands_changed(t);
            out.changes.push_back(t);
            next_change = t + interval < changes_end ? t + interval : never;
        }
        if (s.next_frame() <= t) {
            out.frames.push_back(t);
            s.frame_sent(t);
        }
    }
    return out;
}

int frames_in(const timeline& l, double from, double to)
{
    return int(std::count_if(l.frames.begin(), l.frames.end(), [&](double f) { return f >= from && f < to; }));
}

}  // namespace

TEST(TrackingSchedule, AFrameAtEveryChangeAndATrackerLikeRate)
{
    struct row {
        const char* what;
        double array_rate;  // changes per second, 0: none
        int min_per_s, max_per_s;
    };
    const row rows[] = {
        {"a still scene", 0.0, 109, 111},
        {"the array's own rate", 4.8e6 / 51700, 109, 111},
        {"30 array frames/s", 30.0, 109, 111},
        {"10 array frames/s", 10.0, 109, 111},
        {"an array faster than the tracker", 200.0, 199, 201},
    };
    for (const row& r : rows) {
        const timeline l = simulate(110.0, r.array_rate > 0 ? 1.0 / r.array_rate : 0.0, 10.0, 2.0);
        const int per_s = frames_in(l, 1.0, 2.0);
        EXPECT_GE(per_s, r.min_per_s) << r.what;
        EXPECT_LE(per_s, r.max_per_s) << r.what;
        for (double c : l.changes)
            EXPECT_TRUE(std::find(l.frames.begin(), l.frames.end(), c) != l.frames.end())
                << r.what << ": no frame at the change at " << c;
        for (std::size_t i = 1; i < l.frames.size(); ++i)
            EXPECT_GT(l.frames[i], l.frames[i - 1]) << r.what << ": two frames at once";
    }
}

TEST(TrackingSchedule, FreeRunsAgainWhenTheChangesStop)
{
    const timeline l = simulate(110.0, 1.0 / 30.0, 0.5, 2.0);
    EXPECT_GE(frames_in(l, 1.0, 2.0), 109);
    EXPECT_LE(frames_in(l, 1.0, 2.0), 111);
    // After the last change's interval the frames come half a spacing late,
    // then at the tracker's own period.
    const double last_change = l.changes.back();
    const auto after = std::upper_bound(l.frames.begin(), l.frames.end(), last_change + 1.0 / 30.0);
    ASSERT_NE(after, l.frames.end());
    const int in_last = int(after - std::lower_bound(l.frames.begin(), l.frames.end(), last_change));
    EXPECT_TRUE(in_last == 3 || in_last == 4) << in_last;
    EXPECT_NEAR(*after - last_change, 1.0 / 30.0 + 0.5 / (30.0 * in_last), 1e-9);
    EXPECT_NEAR(*(after + 1) - *after, 1.0 / 110.0, 1e-9);
}
