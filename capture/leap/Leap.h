// Our own small hand-tracking layer: the classes and calls the recorder's
// listener and driver use, under the names they use. A Controller gets its
// frames from one tracking_backend (by default the client of the local
// hand-tracking service, see service_client.h) and calls its listeners on the
// backend's thread. Frames, hands and lists are small values that stay valid
// after the controller moves on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tracking_protocol.h"

namespace Leap {

class Controller;
class tracking_backend;

struct Vector {
    float x = 0.0f, y = 0.0f, z = 0.0f;  // mm, tracker frame
};

// Text made by toCString; release it with deleteCString.
class Interface {
public:
    static void deleteCString(const char* text);
};

class Pointable {
public:
    Pointable() = default;
    explicit Pointable(const float* tip) : tip_{tip[0], tip[1], tip[2]}, valid_(true) {}
    Vector tipPosition() const { return tip_; }
    bool isValid() const { return valid_; }

private:
    Vector tip_;
    bool valid_ = false;
};

class Finger : public Pointable {
public:
    using Pointable::Pointable;
};

// A hand's fingers, thumb to pinky; indices run from begin() to end() - 1.
class FingerList {
public:
    FingerList() = default;
    explicit FingerList(const tracking_hand& hand) : hand_(hand) {}
    int count() const { return int(std::min<uint32_t>(hand_.finger_count, tracking_max_fingers)); }
    bool isEmpty() const { return count() == 0; }
    int begin() const { return 0; }
    int end() const { return count(); }
    // An invalid finger outside 0 ... count() - 1.
    Finger operator[](int index) const;

private:
    tracking_hand hand_;
};

class Arm {
public:
    Arm() = default;
    explicit Arm(const tracking_hand& hand);
    Vector elbowPosition() const { return elbow_; }
    Vector wristPosition() const { return wrist_; }

private:
    Vector elbow_, wrist_;
};

class Hand {
public:
    Hand() = default;
    explicit Hand(const tracking_hand& hand) : hand_(hand), valid_(true) {}
    int32_t id() const { return int32_t(hand_.id); }
    bool isValid() const { return valid_; }
    bool isLeft() const { return valid_ && hand_.left; }
    bool isRight() const { return valid_ && !hand_.left; }
    Vector palmPosition() const { return {hand_.palm[0], hand_.palm[1], hand_.palm[2]}; }
    Arm arm() const { return Arm(hand_); }
    FingerList fingers() const { return FingerList(hand_); }

private:
    tracking_hand hand_;
    bool valid_ = false;
};

// A frame's hands in the tracker's order; indices run from begin() to end() - 1.
class HandList {
public:
    HandList() = default;
    explicit HandList(std::shared_ptr<const tracking_frame> frame) : frame_(std::move(frame)) {}
    int count() const { return frame_ ? int(std::min<uint32_t>(frame_->hand_count, tracking_max_hands)) : 0; }
    bool isEmpty() const { return count() == 0; }
    int begin() const { return 0; }
    int end() const { return count(); }
    // An invalid hand outside 0 ... count() - 1.
    Hand operator[](int index) const;

private:
    std::shared_ptr<const tracking_frame> frame_;
};

class Frame {
public:
    Frame() = default;  // invalid: id 0, no hands
    explicit Frame(std::shared_ptr<const tracking_frame> frame) : frame_(std::move(frame)) {}
    int64_t id() const { return frame_ ? int64_t(frame_->id) : 0; }
    bool isValid() const { return frame_ != nullptr; }
    HandList hands() const { return HandList(frame_); }

private:
    std::shared_ptr<const tracking_frame> frame_;
};

class Device {
public:
    Device() = default;
    explicit Device(tracking_device device) : device_(std::move(device)) {}
    bool isStreaming() const { return device_.streaming; }
    // The device's description as a new text; release with Interface::deleteCString.
    const char* toCString() const;

private:
    tracking_device device_;
};

class DeviceList {
public:
    DeviceList() = default;
    explicit DeviceList(std::vector<tracking_device> devices) : devices_(std::move(devices)) {}
    int count() const { return int(devices_.size()); }
    bool isEmpty() const { return devices_.empty(); }
    int begin() const { return 0; }
    int end() const { return count(); }
    // An empty, not streaming device outside 0 ... count() - 1.
    Device operator[](int index) const;

private:
    std::vector<tracking_device> devices_;
};

class Gesture {
public:
    enum Type { TYPE_INVALID = -1, TYPE_SWIPE = 1, TYPE_CIRCLE = 4, TYPE_SCREEN_TAP = 5, TYPE_KEY_TAP = 6 };
};

// Callbacks, all on the controller's backend thread except onInit (called by
// addListener on the caller's thread) and onExit (removeListener or the
// controller's destruction). The base's do nothing.
class Listener {
public:
    Listener() = default;
    virtual ~Listener() = default;
    virtual void onInit(const Controller&) {}
    virtual void onConnect(const Controller&) {}
    virtual void onDisconnect(const Controller&) {}
    virtual void onExit(const Controller&) {}
    virtual void onFrame(const Controller&) {}
    virtual void onFocusGained(const Controller&) {}
    virtual void onFocusLost(const Controller&) {}
    virtual void onServiceConnect(const Controller&) {}
    virtual void onServiceDisconnect(const Controller&) {}
    virtual void onDeviceChange(const Controller&) {}
    virtual void onImages(const Controller&) {}
};

// Events a backend reports, from its own thread, one at a time.
class tracking_sink {
public:
    virtual ~tracking_sink() = default;
    virtual void service_connected() = 0;
    virtual void service_disconnected() = 0;
    virtual void devices_changed(const std::vector<tracking_device>& devices) = 0;
    virtual void frame_arrived(const tracking_frame& frame) = 0;
};

// A source of tracking events: started once by its controller, stopped before
// the controller goes away.
class tracking_backend {
public:
    virtual ~tracking_backend() = default;
    // Starts the backend's thread, which reports to sink until stop.
    virtual void start(tracking_sink& sink) = 0;
    // Ends and joins the thread; no sink call happens after it returns.
    virtual void stop() = 0;
};

// Thread rules: every member may be called from any thread, including from a
// listener's callback, except addListener, removeListener and destruction,
// which must not be called from a callback.
class Controller {
public:
    enum PolicyFlag { POLICY_DEFAULT = 0, POLICY_BACKGROUND_FRAMES = 1 };

    // Backed by the client of the local hand-tracking service at
    // tracking_socket_path(); it starts connecting at the first addListener.
    Controller();
    explicit Controller(std::unique_ptr<tracking_backend> backend);
    ~Controller();  // stops the backend, then onExit for every listener still added
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Calls onInit, then onServiceConnect and onConnect when those already
    // hold; starts the backend on the first call. False when already added.
    bool addListener(Listener& listener);
    // Calls onExit; no callback reaches the listener after it returns.
    bool removeListener(Listener& listener);

    // The newest frame for history 0 (invalid before the first one); only the
    // newest is kept, so any other history gives an invalid frame.
    Frame frame(int history = 0) const;
    DeviceList devices() const;
    bool isConnected() const;         // a streaming device is attached
    bool isServiceConnected() const;  // the backend reaches its service

    // Recorded for the caller; the service has no notion of focus and
    // delivers frames whatever the policy.
    void setPolicy(PolicyFlag flag);
    void clearPolicy(PolicyFlag flag);
    bool isPolicySet(PolicyFlag flag) const;
    // Recorded only: the layer reports no gestures.
    void enableGesture(Gesture::Type type, bool enable = true) const;
    bool isGestureEnabled(Gesture::Type type) const;

private:
    struct core;
    std::unique_ptr<core> core_;
};

}  // namespace Leap
