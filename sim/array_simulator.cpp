// array_simulator: writes a synthetic recording pair <prefix>_data.raw and
// <prefix>_leap.txt from a described scene (point reflectors or moving hands),
// in the layout the recorder writes and echo_imager reads; or plays the array
// live, sending the scene's frames as multicast datagrams.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "array_simulation.h"
#include "datagram_sender.h"
#include "tracking_protocol.h"
#include "tracking_service.h"
#include "base/fatal_exit.h"
#include "grid/geometry.h"
#include "leap_record.h"
#include "program_version.h"
#include "recording_header.h"
#include "simulator_options.h"

namespace {

// With the default 51700 words a frame takes 206800 bytes, so 5192 frames fit under this limit and
// 5193 do not.
constexpr unsigned long long max_live_bytes = 1ull << 30;  // frames held for streaming

// Callers use the returned pointer without testing it, so this relies on simulator_fail not
// returning.
std::FILE* open_output(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) simulator_fail("cannot create " + path + ": " + std::strerror(errno));
    return f;
}

// The stream's error flag stays set once a write has failed, so one call after several writes
// catches a failure in any of them. Data still in the stream's buffer can fail later, which is why
// the closes are checked too.
void check_written(std::FILE* f, const std::string& path)
{
    if (std::ferror(f)) simulator_fail("cannot write " + path + ": " + std::strerror(errno));
}

// Frame f's hand class: -H's, a varied recording's runs, or the cycle 0, 1, 2, 3.
class class_sequence {
public:
    // A negative hand_class means that no class is fixed. Runs are drawn only for a varied
    // recording without a fixed class. Otherwise the vector stays empty, and operator() takes that
    // as the sign to cycle.
    class_sequence(const simulator_options& o, int hand_class) : fixed(hand_class)
    {
        if (fixed < 0 && o.varied) runs = draw_class_runs(o.motion_seed, o.frames);
    }
    int operator()(uint32_t f) const
    {
        if (fixed >= 0) return fixed;
        // The cycle gives frame 5 class 1, a left hand. Drawn runs cover o.frames entries, so f
        // must stay below that count.
        return runs.empty() ? int(f % 4) : runs[f];
    }

private:
    int fixed;
    std::vector<int> runs;
};

void print_variation(const simulator_options& o)
{
    if (!o.varied) return;
    std::printf("array_simulator: varied recording: noise rms %.4f, gain %.3f, speaker level %.3f\n",
                o.sim.noise_rms, o.sim.gain, o.sim.speaker_gain);
}

// Set by the signal handler and handed to stream_frames as its stop flag.
std::atomic<int> stop_streaming{0};

void stop_handler(int) { stop_streaming.store(1); }

// Makes every frame first (the synthesis is slower than the array), then
// sends them at the chosen pace.
int run_live(const simulator_options& o, const mic_array& mics, const speaker_array& spk, int hand_class)
{
    const uint32_t frame_bytes = o.sim.frame_words * 4;
    // Later code reads records[0] and takes an index modulo records.size(), so at least one frame
    // must exist.
    if (o.frames == 0) simulator_refuse("-f expects at least 1 frame in live mode");
    // The cast makes the product 64 bits wide: 30000 frames of 206800 bytes are 6204000000 bytes,
    // which would wrap in 32 bits and slip under the limit.
    if ((unsigned long long)o.frames * frame_bytes > max_live_bytes)
        simulator_refuse("live mode holds every frame in memory: " + std::to_string(o.frames) + " frames of " +
               std::to_string(frame_bytes) + " bytes are over 1 GiB");
    // The options are const, so the stream gets its own copy. Its header must carry the same start
    // offset that the synthesizer uses to place the burst.
    stream_settings stream = o.stream;
    stream.start_offset = o.sim.start_offset;
    const hand_motion motion = make_hand_motion(o.motion_seed, o.varied);
    const class_sequence classes(o, hand_class);
    print_variation(o);

    // The tracking service answers from the start, with the first frame's
    // hands, so that a recorder started meanwhile sees a live tracker.
    std::unique_ptr<tracking_service> tracker;
    if (o.tracking) {
        tracking_service::settings t;
        t.socket_path = o.tracking_socket.empty() ? tracking_socket_path() : o.tracking_socket;
        t.frames_per_second = o.tracking_rate;
        t.clock_ids = o.tracking_clock_ids;
        t.socket_mode = o.tracking_socket_mode;
        tracker = std::make_unique<tracking_service>(t);
        std::string error;
        if (!tracker->start(error)) simulator_fail(error);
        std::vector<reflector> ignored;
        leap_frame_data_t first{};
        // Only the record is wanted here. The reflectors go into a throw-away vector, and the loop
        // below makes frame 0 again for the synthesis.
        hand_scene_frame(0, classes(0), ignored, first, 0.0, {0.0f, 0.0f, 0.0f}, motion);
        tracker->set_hands(first);
        std::printf("array_simulator: serving hand tracking on %s, %.0f frames/s\n", t.socket_path.c_str(),
                    t.frames_per_second);
        // Flushed now because the synthesis that follows can take long, and a piped stdout would
        // hold the message back until then.
        std::fflush(stdout);
    }

    // One synthesizer serves all frames, since its noise generator runs on from frame to frame.
    array_synthesizer synth(o.sim, mics, spk);
    std::vector<uint32_t> words(std::size_t(o.frames) * o.sim.frame_words);
    std::vector<leap_frame_data_t> records(o.frames);
    std::vector<reflector> scene;
    for (uint32_t f = 0; f < o.frames; ++f) {
        // hand_scene_frame appends to the scene, so each frame starts again from the fixed points.
        // Without this the hands of earlier frames would pile up.
        scene = o.points;
        hand_scene_frame(int(f), classes(f), scene, records[f], tracker_lag_frames(o), o.faults.tracker_offset_mm, motion);
        synth.synthesize(scene, words.data() + std::size_t(f) * o.sim.frame_words);
    }

    // In live mode the recording pair is written only when a prefix was given, and before sending
    // starts.
    if (o.prefix_given) {
        const std::string data_path = o.prefix + "_data.raw";
        const std::string leap_path = o.prefix + "_leap.txt";
        std::FILE* data = open_output(data_path);
        std::FILE* leap = open_output(leap_path);
        const recording_header header{4, o.sim.frame_words, o.frames, o.sim.start_offset};
        write_recording_header(data, header);
        for (uint32_t f = 0; f < o.frames; ++f) {
            write_leap_record(leap, records[f]);
            std::fwrite(words.data() + std::size_t(f) * o.sim.frame_words, 4, o.sim.frame_words, data);
        }
        check_written(leap, leap_path);
        check_written(data, data_path);
        if (std::fclose(data) != 0 || std::fclose(leap) != 0) simulator_fail("cannot write " + data_path);
    }

    // Until here an interrupt ends the program in the default way. From here on it only sets the
    // flag, so that streaming can end and the closing summary still be printed.
    std::signal(SIGINT, stop_handler);
    std::signal(SIGTERM, stop_handler);
    // Without a chosen pace, frames follow each other at their own duration: 4.8e6 / 51700 gives
    // about 92.8 frames/s, a half period of about 5.4 ms.
    const double rate = stream.frames_per_s > 0 ? stream.frames_per_s : pdm_rate_hz / o.sim.frame_words;
    std::printf("array_simulator: sending %u frames of %u bytes %s to %s port %d, %u bytes per "
                "datagram, %.2f frames/s\n",
                o.frames, frame_bytes, o.passes == 0 ? "until stopped" : ("x " + std::to_string(o.passes)).c_str(),
                stream.group.c_str(), stream.port, std::min(stream.payload_bytes, frame_bytes), rate);
    std::fflush(stdout);
    long long sent = 0;
    std::string error;
    // Hands out a pointer into words without copying, so words must stay alive and unresized until
    // stream_frames returns.
    const auto frame = [&](int f) {
        return reinterpret_cast<const unsigned char*>(words.data() + std::size_t(f) * o.sim.frame_words);
    };
    // A frame's hands are reported from half a period before its datagrams to
    // half a period after them: the record a recorder stores when the frame
    // completes is that frame's, with time to spare on either side.
    const auto half_period = std::chrono::duration<double>(0.5 / rate);
    if (tracker) {
        tracker->set_hands(records[0]);
        std::this_thread::sleep_for(half_period);
    }
    const auto on_sent = [&](int f, long long) {
        ++sent;
        if (!tracker) return;
        std::this_thread::sleep_for(half_period);
        // The modulo leads from the last frame of a pass to the first of the next: with 4 frames,
        // f = 3 selects records[0].
        tracker->set_hands(records[std::size_t(f + 1) % records.size()]);
    };
    const bool ok = stream_frames(stream, frame_bytes, int(o.frames), o.passes, frame, on_sent, stop_streaming, error);
    if (!ok) {
        std::fprintf(stderr, "array_simulator: %s\n", error.c_str());
        return 1;
    }
    std::printf("array_simulator: sent %lld frames, gid %u to %u\n", sent, stream.first_gid,
                stream.first_gid + uint32_t(sent) - 1);
    return 0;
}

int run(int argc, char** argv)
{
    // Asked before the options are parsed, so a version request does not depend on the other
    // arguments being valid.
    if (asks_for_version(argc, argv)) {
        std::printf("%s\n", version_line("array_simulator").c_str());
        return 0;
    }
    simulator_options o = parse_simulator_options(argc, argv);
    if (o.help) {
        std::fputs(simulator_usage_text, stdout);
        return 0;
    }

    mic_array mics;
    speaker_array spk;
    // Without a geometry file both arrays keep their default-constructed layout.
    if (!o.geometry.empty()) {
        // Opened and closed again only to test that the file can be read, so a wrong path is
        // reported with the system's reason before the readers run.
        if (std::FILE* f = std::fopen(o.geometry.c_str(), "r"))
            std::fclose(f);
        else
            simulator_fail("cannot open geometry file " + o.geometry + ": " + std::strerror(errno));
        mics.readCSV({}, o.geometry);
        spk.readCSV({}, o.geometry);
        readCSV({}, o.geometry);  // the LEAP row: unused here, but refused as echo_imager refuses it
    }
    // A class given with -H wins. Points without -H give class 0, a scene without hands. With
    // neither, -1 lets class_sequence choose the class for each frame.
    const int hand_class = o.hand_class >= 0 ? o.hand_class : (o.points.empty() ? -1 : 0);

    // Only a note: the recording is still made at the requested size.
    if (o.sim.frame_words > max_frame_words)
        std::printf("array_simulator: note: frames of %u words exceed the %u that echo_imager's "
                    "channel tables hold\n",
                    o.sim.frame_words, max_frame_words);

    if (o.live) return run_live(o, mics, spk, hand_class);
    if (o.tracking) simulator_refuse("-L and -T serve hand tracking in live mode (-g) only");

    const std::string data_path = o.prefix + "_data.raw";
    const std::string leap_path = o.prefix + "_leap.txt";
    // Both files are created before any synthesis, so a path that cannot be written stops the
    // program at once.
    std::FILE* data = open_output(data_path);
    std::FILE* leap = open_output(leap_path);

    const recording_header header{4, o.sim.frame_words, o.frames, o.sim.start_offset};
    if (!write_recording_header(data, header)) check_written(data, data_path);

    array_synthesizer synth(o.sim, mics, spk);
    const hand_motion motion = make_hand_motion(o.motion_seed, o.varied);
    const class_sequence classes(o, hand_class);
    // Holds a single frame and is overwritten each time, so memory use here does not grow with the
    // number of frames, unlike in run_live.
    std::vector<uint32_t> words(o.sim.frame_words);
    std::vector<reflector> scene;
    int per_class[4] = {0, 0, 0, 0};
    for (uint32_t f = 0; f < o.frames; ++f) {
        scene = o.points;
        leap_frame_data_t record{};
        hand_scene_frame(int(f), classes(f), scene, record, tracker_lag_frames(o), o.faults.tracker_offset_mm, motion);
        synth.synthesize(scene, words.data());
        // Record line first, then the frame, as the recorder does.
        write_leap_record(leap, record);
        std::fwrite(words.data(), sizeof(uint32_t), words.size(), data);
        check_written(leap, leap_path);
        check_written(data, data_path);
        // Counted from the record and not from classes(f), so the summary tells what the leap file
        // holds.
        ++per_class[frame_class(record)];
    }
    // Closing flushes the last buffered data, so a full disk may show only here. Both files are
    // closed before either result is acted on.
    const bool data_ok = std::fclose(data) == 0;
    const bool leap_ok = std::fclose(leap) == 0;
    if (!data_ok) simulator_fail("cannot write " + data_path + ": " + std::strerror(errno));
    if (!leap_ok) simulator_fail("cannot write " + leap_path + ": " + std::strerror(errno));

    print_variation(o);
    if (synth.clipped_samples > 0)
        std::printf("array_simulator: note: %lld modulator inputs limited to +-%.1f\n",
                    synth.clipped_samples, modulator_input_limit);
    std::printf("array_simulator: wrote %u frames of %u words (none %d, left %d, right %d, "
                "both %d) to %s and %s\n",
                o.frames, o.sim.frame_words, per_class[0], per_class[1], per_class[2],
                per_class[3], data_path.c_str(), leap_path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Catching the exception here unwinds run first, so the destructors of its locals, such as the
    // tracking service, run before the process ends with the carried status.
    try {
        return run(argc, argv);
    } catch (const fatal_exit& e) {
        std::fflush(stdout);
        return e.status;
    }
}
