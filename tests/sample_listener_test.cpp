// SampleListener: the record onFrame stores for every arrangement of hands,
// and the lines the other callbacks print, driven through a controller.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sample_listener.h"
#include "tracking_test_support.h"

using tracking_test::frame_of;
using tracking_test::numbered_hand;
using tracking_test::scripted_controller;

namespace {

// Made-up frames and service events go straight into the sink of a scripted controller's backend,
// and the tests check what the listener stores in its record or prints. Standard output is
// captured before the listener is added and until the controller is reset, since both ends print a
// line. The controller is reset while the listener still exists: the listener is declared later
// and would otherwise be destroyed first. The helpers here compare one stored slot with the hand
// it should come from, or with zero.
void expect_slot_from(const leap_hand_data_t& slot, const tracking_hand& hand, const std::string& what)
{
    EXPECT_EQ(slot.id, hand.id) << what;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(slot.elbow[i], hand.elbow[i]) << what;
        EXPECT_EQ(slot.wrist[i], hand.wrist[i]) << what;
        EXPECT_EQ(slot.palm[i], hand.palm[i]) << what;
    }
    EXPECT_EQ(slot.finger_count, 5u) << what;
    // The slot reports five fingers whatever the hand has, and the tips it lacks must be zero:
    // with three fingers, tips 3 and 4 are expected as 0.
    for (uint32_t k = 0; k < 5; ++k)
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(slot.tips[k][i], k < hand.finger_count ? hand.tips[k][i] : 0.0f) << what << " tip " << k;
}

// Comparing bytes is stricter than comparing members: a float of -0.0 would equal zero but fail
// here.
void expect_empty(const leap_hand_data_t& slot, const std::string& what)
{
    const leap_hand_data_t zero{};
    EXPECT_EQ(std::memcmp(&slot, &zero, sizeof slot), 0) << what << ": the slot is not all zero";
}

// For {right_b, left_a} the indices are 1 and 0: the left slot comes from the second hand listed,
// the right slot from the first.
struct slot_case {
    const char* name;
    std::vector<tracking_hand> hands;  // in the tracker's order
    int left_from;                     // index into hands, -1 for an empty slot
    int right_from;
};

}  // namespace

// With two hands, the side of the first decides: it takes its own slot and the second takes the
// other, even if both are of the same side. With three or more, both slots stay zero while
// hand_count still gives the full number.
TEST(SampleListener, FillsTheSlotsAsTheHandsAreListed)
{
    const tracking_hand left_a = numbered_hand(11, true, 100.0f);
    const tracking_hand right_b = numbered_hand(22, false, -200.0f);
    const tracking_hand right_c = numbered_hand(33, false, 300.5f);
    const tracking_hand left_d = numbered_hand(44, true, -0.25f);
    const tracking_hand three_fingers = numbered_hand(55, true, 7.0f, 3);
    const slot_case cases[] = {
        {"one left hand", {left_a}, 0, -1},
        {"one right hand", {right_b}, -1, 0},
        {"left listed first", {left_a, right_b}, 0, 1},
        {"right listed first", {right_b, left_a}, 1, 0},
        {"two right hands: the second goes left", {right_b, right_c}, 1, 0},
        {"two left hands: the first goes left", {left_a, left_d}, 0, 1},
        {"no hand", {}, -1, -1},
        {"three hands", {left_a, right_b, right_c}, -1, -1},
        {"more than two", {left_a, right_b, right_c, left_d}, -1, -1},
        {"a hand with three fingers still counts five", {three_fingers}, 0, -1},
    };
    scripted_controller c;
    SampleListener listener;
    testing::internal::CaptureStdout();
    c.controller->addListener(listener);
    // The start lies above 32 bits so that the truncation shows: the first frame has id
    // 0x500000001 and must be stored as 1.
    uint64_t id = 0x500000000ull;
    for (const slot_case& k : cases) {
        tracking_frame f;
        f.id = ++id;
        for (const tracking_hand& h : k.hands) f.hands[f.hand_count++] = h;
        // One listener serves all the cases, so a slot left over from the previous frame would
        // show up where an empty one is expected. The record is read right after this call, which
        // relies on the callback having run by then.
        c.backend->sink->frame_arrived(f);

        std::lock_guard lock(listener.mutex);
        const leap_frame_data_t& r = listener.record;
        EXPECT_EQ(r.frame_id, uint32_t(id)) << k.name << ": the low 32 bits of the id";
        EXPECT_EQ(r.hand_count, k.hands.size()) << k.name;
        // The sign is tested before the cast, as -1 turned into size_t would be a huge index.
        if (k.left_from < 0) expect_empty(r.left, k.name);
        else expect_slot_from(r.left, k.hands[std::size_t(k.left_from)], k.name);
        if (k.right_from < 0) expect_empty(r.right, k.name);
        else expect_slot_from(r.right, k.hands[std::size_t(k.right_from)], k.name);
    }
    c.controller.reset();
    // The text is not needed, but the capture must be ended: googletest allows only one capture of
    // stdout at a time.
    testing::internal::GetCapturedStdout();
}

TEST(SampleListener, RecordIsZeroBeforeTheFirstFrameAndRecordsItsTimeAndThatOneCame)
{
    scripted_controller c;
    SampleListener listener;
    testing::internal::CaptureStdout();
    c.controller->addListener(listener);
    {
        // The inner block releases the lock before the next frame is delivered.
        const leap_frame_data_t zero{};
        std::lock_guard lock(listener.mutex);
        EXPECT_EQ(std::memcmp(&listener.record, &zero, sizeof zero), 0);
        EXPECT_EQ(listener.frame_time, std::chrono::steady_clock::time_point{});
        EXPECT_FALSE(listener.has_frame);
    }
    const auto before = std::chrono::steady_clock::now();
    c.backend->sink->frame_arrived(frame_of(9, {numbered_hand(1, false, 1.0f)}));
    {
        std::lock_guard lock(listener.mutex);
        EXPECT_EQ(listener.record.frame_id, 9u);
        // steady_clock never goes back, so a time taken inside the callback cannot be earlier than
        // before.
        EXPECT_GE(listener.frame_time, before);
        EXPECT_TRUE(listener.has_frame);
    }
    // A tracker id of 2^32 stores 0 as frame_id, yet it is a frame.
    const auto later = std::chrono::steady_clock::now();
    c.backend->sink->frame_arrived(frame_of(uint64_t(1) << 32, {numbered_hand(1, false, 1.0f)}));
    {
        std::lock_guard lock(listener.mutex);
        EXPECT_EQ(listener.record.frame_id, 0u);
        EXPECT_GE(listener.frame_time, later);
        EXPECT_TRUE(listener.has_frame);
    }
    c.controller.reset();
    testing::internal::GetCapturedStdout();
}

TEST(SampleListener, CallbacksPrintTheirLinesAndConnectEnablesTheFourGestures)
{
    scripted_controller c;
    SampleListener listener;
    testing::internal::CaptureStdout();
    c.controller->addListener(listener);
    c.backend->sink->service_connected();
    c.backend->sink->devices_changed({{true, "tracker A"}, {false, "tracker B"}});
    // Checked after the device list has arrived, because a connected service alone does not yet
    // print "Connected".
    for (auto g : {Leap::Gesture::TYPE_SWIPE, Leap::Gesture::TYPE_CIRCLE, Leap::Gesture::TYPE_SCREEN_TAP,
                   Leap::Gesture::TYPE_KEY_TAP})
        EXPECT_TRUE(c.controller->isGestureEnabled(g)) << g;
    // The focus callbacks are called on the listener directly, not through the sink.
    listener.onFocusGained(*c.controller);
    listener.onFocusLost(*c.controller);
    c.backend->sink->devices_changed({});
    c.backend->sink->devices_changed({{true, "tracker C"}});
    c.backend->sink->service_disconnected();
    c.controller.reset();
    // Comparing the whole text fixes the order and rules out extra lines. "Connected" comes when
    // the device list gains entries and "Disconnected" when it empties, each ahead of "Device
    // Changed". Losing the service while tracker C is present prints "Disconnected" first, then
    // "Service Disconnected".
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Initialized\n"
              "Service Connected\n"
              "Connected\n"
              "Device Changed\n"
              "id: tracker A\n"
              "  isStreaming: true\n"
              "id: tracker B\n"
              "  isStreaming: false\n"
              "Focus Gained\n"
              "Focus Lost\n"
              "Disconnected\n"
              "Device Changed\n"
              "Connected\n"
              "Device Changed\n"
              "id: tracker C\n"
              "  isStreaming: true\n"
              "Disconnected\n"
              "Service Disconnected\n"
              "Exited\n");
}

TEST(TrackingController, RemovedListenerGetsNoFurtherCallbacks)
{
    scripted_controller c;
    SampleListener listener;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(c.controller->addListener(listener));
    EXPECT_FALSE(c.controller->addListener(listener)) << "added twice";
    c.backend->sink->frame_arrived(frame_of(5, {}));
    EXPECT_TRUE(c.controller->removeListener(listener));
    EXPECT_FALSE(c.controller->removeListener(listener));
    c.backend->sink->frame_arrived(frame_of(6, {}));
    c.backend->sink->service_connected();
    c.controller.reset();
    // A single "Initialized" shows that the refused second add had no effect, and the single
    // "Exited" that the listener is not ended twice. The service event after the removal leaves no
    // line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Initialized\nExited\n");
    EXPECT_EQ(listener.record.frame_id, 5u);
}

// Reading past a list or before the first frame must give an invalid object, not fail. The finger
// list reports the 2 fingers the hand has, unlike the listener's record, which counts five.
TEST(TrackingController, FramesAndListsOutsideTheirRangeAreInvalid)
{
    scripted_controller c;
    EXPECT_FALSE(c.controller->frame(0).isValid());
    EXPECT_EQ(c.controller->frame(0).id(), 0);
    SampleListener listener;
    testing::internal::CaptureStdout();
    c.controller->addListener(listener);
    c.backend->sink->frame_arrived(frame_of(77, {numbered_hand(3, true, 1.0f, 2)}));
    const Leap::Frame f = c.controller->frame(0);
    EXPECT_EQ(f.id(), 77);
    EXPECT_FALSE(c.controller->frame(1).isValid()) << "only the newest frame is kept";
    EXPECT_FALSE(f.hands()[1].isValid());
    EXPECT_FALSE(f.hands()[-1].isValid());
    EXPECT_EQ(f.hands()[0].fingers().count(), 2);
    EXPECT_FALSE(f.hands()[0].fingers()[2].isValid());
    // No device list was ever sent, so this indexes an empty one.
    EXPECT_FALSE(c.controller->devices()[0].isStreaming());
    c.controller->setPolicy(Leap::Controller::PolicyFlag(1));
    EXPECT_TRUE(c.controller->isPolicySet(Leap::Controller::POLICY_BACKGROUND_FRAMES));
    c.controller.reset();
    testing::internal::GetCapturedStdout();
}
