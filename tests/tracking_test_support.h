// Helpers for tests of the hand-tracking layer: a backend the test drives by
// hand, and tracking hands with recognisable values.
#pragma once

#include <memory>

#include "leap/Leap.h"
#include "tracking_protocol.h"

namespace tracking_test {

// A backend whose events the test sends itself, on its own thread.
class scripted_backend : public Leap::tracking_backend {
public:
    Leap::tracking_sink* sink = nullptr;
    bool stopped = false;
    void start(Leap::tracking_sink& s) override { sink = &s; }
    void stop() override { stopped = true; }
};

// A controller on a scripted backend; the backend stays reachable.
struct scripted_controller {
    scripted_backend* backend;
    std::unique_ptr<Leap::Controller> controller;
    scripted_controller()
    {
        auto b = std::make_unique<scripted_backend>();
        backend = b.get();
        controller = std::make_unique<Leap::Controller>(std::move(b));
    }
};

// A hand whose every coordinate is base + its position in the record's
// order (elbow xyz, wrist xyz, palm xyz, tips): distinct for every field.
inline tracking_hand numbered_hand(uint32_t id, bool left, float base, uint32_t fingers = 5)
{
    tracking_hand h;
    h.id = id;
    h.left = left;
    float v = base;
    for (float* p : {h.elbow, h.wrist, h.palm})
        for (int i = 0; i < 3; ++i) p[i] = v++;
    h.finger_count = fingers;
    for (uint32_t k = 0; k < fingers && k < 5; ++k)
        for (int i = 0; i < 3; ++i) h.tips[k][i] = v++;
    return h;
}

inline tracking_frame frame_of(uint64_t id, std::initializer_list<tracking_hand> hands)
{
    tracking_frame f;
    f.id = id;
    for (const tracking_hand& h : hands) f.hands[f.hand_count++] = h;
    return f;
}

}  // namespace tracking_test
