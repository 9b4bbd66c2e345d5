/*
 * Turns the text of one -D option into an entry in rig_faults. The text is cut at its first colon
 * into a kind and the rest, which is split into fields and read by strict number readers.
 * Microphone faults are appended, so several can add up, while a repeated offset, lag or speaker
 * fault replaces the earlier one. Values are stored only after all checks have passed, so a
 * refused text leaves the faults unchanged.
 */
#include "rig_faults.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// The whole text must be one finite number: "12x" leaves end at the x, and "inf" or "nan" fails
// isfinite. strtod does not clear errno, so it is zeroed first to make the ERANGE test valid.
bool read_number(const std::string& text, double& v)
{
    errno = 0;
    char* end = nullptr;
    v = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && errno != ERANGE && std::isfinite(v);
}

// Keeps empty fields: "3::1" gives three parts and an empty text gives one empty part, so callers
// can always read the first.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// Reads a double and then asks for a whole value, so "3.0" is channel 3 while "3.5" and "32" are
// refused.
bool read_channel(const std::string& text, int& channel)
{
    double v = 0.0;
    if (!read_number(text, v) || v < 0.0 || v > 31.0 || v != std::floor(v)) return false;
    channel = int(v);
    return true;
}

}  // namespace

bool parse_rig_fault(const std::string& text, rig_faults& faults, std::string& error)
{
    const std::size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
    const std::vector<std::string> fields = split(rest, ':');
    // Set in advance so that a plain return false already carries the general message; range
    // checks replace it with a narrower one. It stays set on success too, so callers must go by
    // the return value.
    error = "-D expects dead:C, stuck:C, noisy:C:RMS, gain:C:FACTOR, offset:X,Y,Z, lag:MS or speaker:FACTOR (C a channel 0 to 31), "
            "not '" + text + "'";
    if (colon == std::string::npos) return false;

    if (kind == "dead" || kind == "stuck" || kind == "noisy" || kind == "gain") {
        microphone_fault f;
        f.kind = kind == "dead"    ? microphone_fault_kind::dead
                 : kind == "stuck" ? microphone_fault_kind::stuck
                 : kind == "noisy" ? microphone_fault_kind::noisy
                                   : microphone_fault_kind::gain;
        const bool has_value = f.kind == microphone_fault_kind::noisy || f.kind == microphone_fault_kind::gain;
        // The count is tested first, which makes the reads of fields[0] and fields[1] valid:
        // "noisy:3:0.1" has two fields, "dead:3" one.
        if (fields.size() != (has_value ? 2u : 1u) || !read_channel(fields[0], f.channel)) return false;
        if (has_value) {
            if (!read_number(fields[1], f.value)) return false;
            if (f.kind == microphone_fault_kind::noisy && (f.value <= 0.0 || f.value > 1.0)) {
                error = "-D noisy expects a noise rms above 0 and at most 1, not '" + fields[1] + "'";
                return false;
            }
            if (f.kind == microphone_fault_kind::gain && (f.value < 0.0 || f.value > 100.0)) {
                error = "-D gain expects a factor from 0 to 100, not '" + fields[1] + "'";
                return false;
            }
        }
        faults.microphones.push_back(f);
        return true;
    }
    if (kind == "offset") {
        // Split again at commas, as the three coordinates form a single colon field:
        // "offset:5,0,-10".
        const std::vector<std::string> xyz = split(rest, ',');
        double v[3];
        if (xyz.size() != 3) return false;
        for (int i = 0; i < 3; ++i)
            if (!read_number(xyz[i], v[i]) || std::fabs(v[i]) > 10000.0) return false;
        faults.tracker_offset_mm = {float(v[0]), float(v[1]), float(v[2])};
        return true;
    }
    if (kind == "lag") {
        double ms = 0.0;
        if (fields.size() != 1 || !read_number(fields[0], ms) || ms < 0.0 || ms > 100000.0) return false;
        faults.tracker_lag_ms = ms;
        return true;
    }
    if (kind == "speaker") {
        double factor = 0.0;
        if (fields.size() != 1 || !read_number(fields[0], factor)) return false;
        if (factor < 0.0 || factor > 100.0) {
            error = "-D speaker expects a factor from 0 to 100, not '" + fields[0] + "'";
            return false;
        }
        faults.speaker_gain = factor;
        return true;
    }
    return false;
}
