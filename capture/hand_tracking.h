// The capture driver's seam to hand tracking (-l): the tracker controller
// and the listener's record. Every call the driver and cap_fn make into the
// tracker goes through these few functions.
#pragma once

#include <cstdint>

#include "leap_record.h"

class frame_record_source;

// False while this build has no tracker layer: -l is then refused.
bool hand_tracking_available();

// Creates the tracker controller (in both modes, before the receiver starts).
void hand_tracking_open();

// -l: adds the listener to the controller and, when `background`, asks for
// frames also while the program is in the background.
void hand_tracking_add_listener(bool background);

// Whether the tracker has delivered a frame (the listener's has_frame, read
// under its mutex). Any thread.
bool hand_tracking_has_frame();

// The listener as the receiver's record source: at every completed frame,
// under the listener's mutex, it prints "Leap Frame Id: <id>", copies the
// record beside the frame and prints "Leap data stored to buffer <k>".
frame_record_source* hand_tracking_record_source();

// Destroys the controller (end of the run).
void hand_tracking_close();
