// The value classes of the tracking layer: frames, hands, fingers, devices.
#include <cstring>

#include "Leap.h"

namespace Leap {

// Matches the new[] in Device::toCString(); a null pointer is allowed and does nothing.
void Interface::deleteCString(const char* text) { delete[] text; }

// A negative index, or one at or above count(), yields a default-constructed Finger instead of
// reading outside tips.
Finger FingerList::operator[](int index) const
{
    if (index < 0 || index >= count()) return Finger();
    return Finger(hand_.tips[index]);
}

Arm::Arm(const tracking_hand& hand)
    : elbow_{hand.elbow[0], hand.elbow[1], hand.elbow[2]},
      wrist_{hand.wrist[0], hand.wrist[1], hand.wrist[2]}
{
}

Hand HandList::operator[](int index) const
{
    if (index < 0 || index >= count()) return Hand();
    return Hand(frame_->hands[index]);
}

const char* Device::toCString() const
{
    // The extra byte takes the terminating zero. The caller owns the copy and must release it with
    // delete[].
    char* text = new char[device_.name.size() + 1];
    std::memcpy(text, device_.name.c_str(), device_.name.size() + 1);
    return text;
}

Device DeviceList::operator[](int index) const
{
    if (index < 0 || index >= count()) return Device();
    return Device(devices_[std::size_t(index)]);
}

}  // namespace Leap
