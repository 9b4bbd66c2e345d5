/*
 * Keeps the newest hand-tracking frame as a plain record and copies it out on request. The Leap
 * callbacks bring frames in through onFrame, which converts them with record_from_frame;
 * store_record, called from the receiver thread, hands out the record with its age. One mutex
 * guards the record, its time and has_frame, so that a copy and its age belong to the same frame.
 * The other callbacks print state changes, and onConnect also enables gestures.
 */
#include "sample_listener.h"

#include <cstdio>
#include <limits>

namespace {

void print_line(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

void store(const Leap::Vector& v, float (&out)[3])
{
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

// id, elbow, wrist, palm, finger_count 5, then at most five tips in list order.
void fill_slot(const Leap::Hand& hand, leap_hand_data_t& slot)
{
    slot.id = uint32_t(hand.id());
    const Leap::Arm arm = hand.arm();
    store(arm.elbowPosition(), slot.elbow);
    store(arm.wristPosition(), slot.wrist);
    store(hand.palmPosition(), slot.palm);
    // A fixed 5, whatever the list holds: with three fingers listed, the last two tips keep the
    // zeros the record started with.
    slot.finger_count = 5;
    const Leap::FingerList fingers = hand.fingers();
    int k = 0;
    for (int f = fingers.begin(); f != fingers.end() && k < 5; ++f, ++k)
        store(fingers[f].tipPosition(), slot.tips[k]);
}

}  // namespace

leap_frame_data_t record_from_frame(const Leap::Frame& frame)
{
    leap_frame_data_t r{};
    // Keeps the low 32 bits of the 64-bit id, so 4294967297 is stored as 1.
    r.frame_id = uint32_t(uint64_t(frame.id()));
    const Leap::HandList hands = frame.hands();
    // The count is stored as reported, but with none or more than two hands both hand slots stay
    // zero.
    r.hand_count = uint32_t(hands.count());
    if (hands.count() == 1) {
        const Leap::Hand hand = hands[hands.begin()];
        fill_slot(hand, hand.isLeft() ? r.left : r.right);
    } else if (hands.count() == 2) {
        const Leap::Hand a = hands[hands.begin()];
        const Leap::Hand b = hands[hands.begin() + 1];
        // The second hand's own handedness is not consulted.
        fill_slot(a.isLeft() ? a : b, r.left);
        // The first hand decides both places: if it is left, the second goes to the right slot,
        // even when both are left hands.
        fill_slot(a.isLeft() ? b : a, r.right);
    }
    return r;
}

// A std::mutex is usable from construction on and needs no destruction, so
// onInit and onExit only print.
void SampleListener::onInit(const Leap::Controller&) { print_line("Initialized"); }

void SampleListener::onConnect(const Leap::Controller& controller)
{
    print_line("Connected");
    controller.enableGesture(Leap::Gesture::TYPE_CIRCLE);
    controller.enableGesture(Leap::Gesture::TYPE_KEY_TAP);
    controller.enableGesture(Leap::Gesture::TYPE_SCREEN_TAP);
    controller.enableGesture(Leap::Gesture::TYPE_SWIPE);
}

void SampleListener::onDisconnect(const Leap::Controller&) { print_line("Disconnected"); }

void SampleListener::onExit(const Leap::Controller&) { print_line("Exited"); }

void SampleListener::onFrame(const Leap::Controller& controller)
{
    // Fetched before the lock is taken, so store_record does not wait for the SDK call.
    const Leap::Frame frame = controller.frame(0);
    std::lock_guard lock(mutex);
    record = record_from_frame(frame);  // zeroed, then filled
    frame_time = std::chrono::steady_clock::now();
    has_frame = true;
}

double SampleListener::store_record(leap_frame_data_t& slot, int write_index)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    if (print_stores) std::printf("Leap Frame Id: %u\n", record.frame_id);
    // Before the first frame this copies the record as it stands, and the infinite age below marks
    // it as no tracking data.
    slot = record;
    if (print_stores) std::printf("Leap data stored to buffer %d\n", write_index);
    if (!has_frame) return std::numeric_limits<double>::infinity();
    return std::chrono::duration<double>(now - frame_time).count();
}

void SampleListener::onFocusGained(const Leap::Controller&) { print_line("Focus Gained"); }

void SampleListener::onFocusLost(const Leap::Controller&) { print_line("Focus Lost"); }

void SampleListener::onServiceConnect(const Leap::Controller&) { print_line("Service Connected"); }

void SampleListener::onServiceDisconnect(const Leap::Controller&) { print_line("Service Disconnected"); }

void SampleListener::onDeviceChange(const Leap::Controller& controller)
{
    print_line("Device Changed");
    const Leap::DeviceList devices = controller.devices();
    for (int i = devices.begin(); i != devices.end(); ++i) {
        const Leap::Device device = devices[i];
        const char* text = device.toCString();
        std::printf("id: %s\n", text);
        // The SDK allocates the text for the caller, so it goes back through the SDK's own release
        // function once printed.
        Leap::Interface::deleteCString(text);
        std::printf("  isStreaming: %s\n", device.isStreaming() ? "true" : "false");
        std::fflush(stdout);
    }
}
