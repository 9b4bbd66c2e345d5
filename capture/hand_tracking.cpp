// No tracker layer yet: the controller calls do nothing and -l is refused
// before any frame is taken.
#include "hand_tracking.h"

bool hand_tracking_available() { return false; }

void hand_tracking_open() {}

void hand_tracking_add_listener(bool) {}

uint32_t hand_tracking_frame_id() { return 0; }

void hand_tracking_store_record(leap_frame_data_t&, int) {}

void hand_tracking_close() {}
