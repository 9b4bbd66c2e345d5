// Controller: keeps the newest frame and the device list its backend reports
// and calls the listeners on the backend's thread.
#include <atomic>
#include <mutex>

#include "Leap.h"
#include "service_client.h"

namespace Leap {

// Receives the backend's events. Each handler changes the state under state_mutex, lets go of it
// and only then dispatches, so a callback can call frame() or devices(), which take state_mutex
// themselves. Where both mutexes are held, as in addListener, dispatch_mutex is taken first; the
// opposite order could deadlock.
struct Controller::core final : tracking_sink {
    explicit core(Controller& c, std::unique_ptr<tracking_backend> b)
        : owner(c), backend(std::move(b)) {}

    Controller& owner;
    std::unique_ptr<tracking_backend> backend;

    // Held while listeners are called, added or removed, so that a removed
    // listener is never called again. Guards listeners and started.
    std::mutex dispatch_mutex;
    // Not owned: a listener must stay alive until removeListener returns or the controller is
    // destroyed.
    std::vector<Listener*> listeners;
    // Set by the first addListener and not cleared afterwards, so the backend keeps running when
    // the last listener is removed.
    bool started = false;

    // Guards what the backend thread reports and every thread may read.
    mutable std::mutex state_mutex;
    // Replaced whole, never changed in place, so a Frame given out earlier keeps its own data
    // alive.
    std::shared_ptr<const tracking_frame> newest;
    std::vector<tracking_device> devices;
    bool service_up = false;
    bool device_up = false;

    std::atomic<unsigned> policy{0};
    std::atomic<unsigned> gestures{0};  // bit t for Gesture::Type t

    template <class Call>
    void dispatch(Call call)
    {
        // Stays locked during the callbacks and is not recursive: adding or removing a listener
        // from a callback would lock it twice.
        std::lock_guard lock(dispatch_mutex);
        for (Listener* l : listeners) call(*l);
    }

    void service_connected() override
    {
        {
            std::lock_guard lock(state_mutex);
            service_up = true;
        }
        dispatch([&](Listener& l) { l.onServiceConnect(owner); });
    }

    void service_disconnected() override
    {
        bool was_connected;
        {
            std::lock_guard lock(state_mutex);
            // Read before the flags are cleared, so onDisconnect goes out only if a streaming
            // device was attached, and ahead of onServiceDisconnect. The newest frame is kept.
            was_connected = device_up;
            service_up = false;
            device_up = false;
            devices.clear();
        }
        if (was_connected) dispatch([&](Listener& l) { l.onDisconnect(owner); });
        dispatch([&](Listener& l) { l.onServiceDisconnect(owner); });
    }

    void devices_changed(const std::vector<tracking_device>& list) override
    {
        bool connected = false;
        // One streaming device is enough. From device_up false, a list with streaming false, true
        // gives onConnect and onDeviceChange; the same list again gives only onDeviceChange; an
        // empty list then gives onDisconnect and onDeviceChange.
        for (const tracking_device& d : list) connected = connected || d.streaming;
        bool was_connected;
        {
            std::lock_guard lock(state_mutex);
            was_connected = device_up;
            device_up = connected;
            devices = list;
        }
        if (connected && !was_connected) dispatch([&](Listener& l) { l.onConnect(owner); });
        if (!connected && was_connected) dispatch([&](Listener& l) { l.onDisconnect(owner); });
        dispatch([&](Listener& l) { l.onDeviceChange(owner); });
    }

    void frame_arrived(const tracking_frame& frame) override
    {
        // The backend may reuse its frame after this call, as service_client does, so a copy is
        // kept, made before the lock to hold it briefly.
        auto copy = std::make_shared<const tracking_frame>(frame);
        {
            std::lock_guard lock(state_mutex);
            newest = std::move(copy);
        }
        dispatch([&](Listener& l) { l.onFrame(owner); });
    }
};

Controller::Controller() : Controller(std::make_unique<service_client>(tracking_socket_path())) {}

Controller::Controller(std::unique_ptr<tracking_backend> backend)
    : core_(std::make_unique<core>(*this, std::move(backend)))
{
}

Controller::~Controller()
{
    bool started;
    {
        std::lock_guard lock(core_->dispatch_mutex);
        started = core_->started;
    }
    // Called without dispatch_mutex: stop joins the backend's thread, which may be waiting for
    // that mutex to deliver a callback. Once it is joined, onExit is each listener's last call.
    if (started) core_->backend->stop();
    core_->dispatch([&](Listener& l) { l.onExit(*this); });
}

bool Controller::addListener(Listener& listener)
{
    bool start = false;
    {
        std::lock_guard lock(core_->dispatch_mutex);
        for (Listener* l : core_->listeners)
            if (l == &listener) return false;
        core_->listeners.push_back(&listener);
        listener.onInit(*this);
        // Brings a late listener up to date on events it missed. For the first listener both tests
        // are false, as the backend has not started yet.
        if (isServiceConnected()) listener.onServiceConnect(*this);
        if (isConnected()) listener.onConnect(*this);
        start = !core_->started;
        core_->started = true;
    }
    // The flag was set under the lock, so when two threads add listeners at once only one of them
    // starts the backend.
    if (start) core_->backend->start(*core_);
    return true;
}

bool Controller::removeListener(Listener& listener)
{
    // Waits for a dispatch in progress, so no callback is still running in the listener when it is
    // taken out.
    std::lock_guard lock(core_->dispatch_mutex);
    auto& ls = core_->listeners;
    for (auto it = ls.begin(); it != ls.end(); ++it) {
        if (*it != &listener) continue;
        ls.erase(it);
        listener.onExit(*this);
        return true;
    }
    return false;
}

Frame Controller::frame(int history) const
{
    if (history != 0) return Frame();
    std::lock_guard lock(core_->state_mutex);
    return core_->newest ? Frame(core_->newest) : Frame();
}

DeviceList Controller::devices() const
{
    std::lock_guard lock(core_->state_mutex);
    return DeviceList(core_->devices);
}

bool Controller::isConnected() const
{
    std::lock_guard lock(core_->state_mutex);
    return core_->device_up;
}

bool Controller::isServiceConnected() const
{
    std::lock_guard lock(core_->state_mutex);
    return core_->service_up;
}

void Controller::setPolicy(PolicyFlag flag) { core_->policy.fetch_or(unsigned(flag)); }

void Controller::clearPolicy(PolicyFlag flag) { core_->policy.fetch_and(~unsigned(flag)); }

bool Controller::isPolicySet(PolicyFlag flag) const
{
    // POLICY_DEFAULT is 0, so it always counts as set, and setting or clearing it changes nothing.
    return (core_->policy.load() & unsigned(flag)) == unsigned(flag);
}

namespace {
unsigned gesture_bit(Gesture::Type type)
{
    // TYPE_CIRCLE (4) gives 1 << 4 = 16. TYPE_INVALID (-1) gives 0, which leaves the mask
    // unchanged in enableGesture and reads as not enabled; shifting by a negative count or by 32
    // would be undefined.
    const int bit = int(type);  // a value cast in from outside may lie beyond the enumerators
    return bit >= 0 && bit < 32 ? 1u << unsigned(bit) : 0u;
}
}  // namespace

void Controller::enableGesture(Gesture::Type type, bool enable) const
{
    if (enable)
        core_->gestures.fetch_or(gesture_bit(type));
    else
        core_->gestures.fetch_and(~gesture_bit(type));
}

bool Controller::isGestureEnabled(Gesture::Type type) const
{
    const unsigned bit = gesture_bit(type);
    return bit != 0 && (core_->gestures.load() & bit) != 0;
}

}  // namespace Leap
