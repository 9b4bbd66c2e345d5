// Faults a real rig has, planted in a synthetic recording: broken or
// mis-matched microphones, a weak speaker, and a hand tracker that is off in
// place or time. All off by default; a recording without faults is unchanged
// by them.
#pragma once

#include <string>
#include <vector>

#include "base/vec3.h"

enum class microphone_fault_kind { dead, stuck, noisy, gain };

struct microphone_fault {
    microphone_fault_kind kind = microphone_fault_kind::dead;
    int channel = 0;     // 0 .. 31
    double value = 0.0;  // noisy: extra noise rms per PDM sample; gain: factor
};

struct rig_faults {
    std::vector<microphone_fault> microphones;
    vec3f tracker_offset_mm{0.0f, 0.0f, 0.0f};  // reported hand minus true hand, array frame
    double tracker_lag_ms = 0.0;                // a record shows the hands this much earlier
    double speaker_gain = 1.0;                  // the speaker's burst (direct path and echoes) times this

    bool tracker_faulty() const
    {
        return tracker_lag_ms != 0.0 || tracker_offset_mm.x != 0.0f || tracker_offset_mm.y != 0.0f ||
               tracker_offset_mm.z != 0.0f;
    }
};

// Reads one fault: dead:C, stuck:C, noisy:C:RMS, gain:C:FACTOR,
// offset:X,Y,Z (mm), lag:MS or speaker:FACTOR. False (with `error` set) when the text is not one.
bool parse_rig_fault(const std::string& text, rig_faults& faults, std::string& error);
