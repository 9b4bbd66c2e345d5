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
#include "fatal_exit.h"
#include "geometry.h"
#include "leap_record.h"
#include "recording_header.h"

namespace {

constexpr uint32_t max_frames = 1000000;
constexpr uint32_t max_frame_words = 1u << 24;
constexpr uint32_t imager_max_frame_words = 51724;  // 2048 + 20 decimated samples
constexpr uint32_t default_frames = 40;
constexpr unsigned long long max_live_bytes = 1ull << 30;  // frames held for streaming

const char* const usage_text =
    "Usage: array_simulator [options]\n"
    "Writes a synthetic recording pair <prefix>_data.raw and <prefix>_leap.txt: a\n"
    "40 kHz tone burst from the speaker, its direct path to every microphone, the\n"
    "echoes of point reflectors or moving hands, white noise, and 1-bit PDM at\n"
    "4.8 MHz from a second-order sigma-delta modulator per microphone.\n"
    "Without -p and -H: 40 frames of one or two hands moving in front of the\n"
    "array, the frames cycling through none, left, right and both hands.\n"
    "\n"
    "  -o prefix     output prefix (default \"example\")\n"
    "  -f frames     number of frames (default 40)\n"
    "  -w words      PDM words per frame (default 51700: 10.8 ms)\n"
    "  -s offset     start_offset of the header, in decimated samples (default 0);\n"
    "                the burst is centred at decimated sample max(170, offset) - lead\n"
    "  -l lead       decimated samples the burst fires before the echo window\n"
    "                (default 9.5: the imager's decimator and band-pass delay at\n"
    "                40 kHz, so echoes peak at their round-trip delay; 0: uncalibrated)\n"
    "  -p x,y,z[,r]  point reflector at x,y,z mm in the array frame (in front of\n"
    "                the array y < 0), reflectivity r (default 1: an echo of 0.1\n"
    "                full scale over 100 mm + 100 mm); repeatable\n"
    "  -H class      hands in every frame: 0 none, 1 left, 2 right, 3 both\n"
    "                (default: cycle 0, 1, 2, 3; none when -p is given)\n"
    "  -n rms        white noise per PDM sample, full scale 1 (default 0.02)\n"
    "  -d level      direct-path amplitude for a 20 mm path (default 0.15; 0: none)\n"
    "  -c cycles     carrier cycles under the burst's Hann window (default 6)\n"
    "  -r seed       noise seed (default 1)\n"
    "  -m file       geometry CSV file (MIC and SP rows); default: the built-in head\n"
    "  -h            show this text\n"
    "\n"
    "Live mode, playing the array on the network (-g): the frames are made first,\n"
    "then sent as the array's UDP datagrams (40-byte header, gid counting up,\n"
    "packet_type 2, payload_offset, start_offset) to a multicast group; -o then\n"
    "also writes the recording pair of one pass.\n"
    "  -g group      multicast group to send to, dotted IPv4 (e.g. 239.0.0.1)\n"
    "  -P port       UDP port (default 6001)\n"
    "  -I address    dotted IPv4 address of the interface to send from\n"
    "                (default: the one the group's route names)\n"
    "  -b bytes      frame bytes per datagram (default 8192; at most 65467)\n"
    "  -R rate       frames per second (default: the chirp rate, 4.8 MHz / words)\n"
    "  -k passes     times the frames are sent (default 1; 0: until Ctrl-C)\n"
    "  -G gid        gid of the first frame (default 1)\n"
    "  -S            send every frame's datagrams in a random order\n"
    "  -x fault      for tests, repeatable; frames and datagrams count from 0:\n"
    "                lose:F:K  datagram K of frame F is not sent\n"
    "                dup:F:K   datagram K of frame F is sent twice\n"
    "                reverse:F frame F's datagrams go out last to first\n"
    "                junk:F    malformed datagrams are mixed into frame F\n"
    "  -L            also serve the scene's hands as the hand-tracking service, on\n"
    "                $HAND_TRACKING_SOCKET (default /tmp/hand_tracking.sock): each\n"
    "                frame's hands from half a frame period before its datagrams\n"
    "                until half a period after them\n"
    "  -T path       the same on the Unix socket path\n"
    "  -F rate       hand-tracking frames per second on average (default 110; at\n"
    "                least one per array frame, sent as its hands take over)\n";

[[noreturn]] void refuse(const std::string& what)
{
    std::fprintf(stderr, "array_simulator: %s\n", what.c_str());
    std::fprintf(stderr, "Try 'array_simulator -h' for the options.\n");
    std::fflush(stderr);
    throw fatal_exit(1, what);
}

unsigned long long parse_unsigned(const char* text, char option, unsigned long long max)
{
    const std::string name = std::string("-") + option;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*text == '\0' || *text == '-' || *end != '\0' || errno == ERANGE || v > max)
        refuse(name + " expects a whole number from 0 to " + std::to_string(max) + ", not '" +
               text + "'");
    return v;
}

double parse_real(const std::string& text, const std::string& what)
{
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        refuse(what + " expects a finite number, not '" + text + "'");
    return v;
}

double parse_level(const char* text, char option, double max)
{
    const std::string name = std::string("-") + option;
    const double v = parse_real(text, name);
    if (v < 0.0 || v > max)
        refuse(name + " expects a value from 0 to " + std::to_string(max) + ", not '" + text + "'");
    return v;
}

reflector parse_reflector(const char* text)
{
    std::vector<std::string> fields;
    std::string field;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            fields.push_back(field);
            field.clear();
            if (*p == '\0') break;
        } else {
            field += *p;
        }
    }
    if (fields.size() < 3 || fields.size() > 4)
        refuse(std::string("-p expects x,y,z or x,y,z,reflectivity in mm, not '") + text + "'");
    reflector r;
    r.position.x = float(parse_real(fields[0], "-p x"));
    r.position.y = float(parse_real(fields[1], "-p y"));
    r.position.z = float(parse_real(fields[2], "-p z"));
    if (fields.size() == 4) r.reflectivity = float(parse_real(fields[3], "-p reflectivity"));
    if (std::fabs(r.position.x) > 1e5f || std::fabs(r.position.y) > 1e5f ||
        std::fabs(r.position.z) > 1e5f || std::fabs(r.reflectivity) > 1e6f)
        refuse(std::string("-p position or reflectivity out of range: '") + text + "'");
    return r;
}

struct options {
    std::string prefix = "example";
    uint32_t frames = default_frames;
    simulation_settings sim;
    std::vector<reflector> points;
    int hand_class = -1;  // -1: cycle (or none with -p)
    std::string geometry;
    bool help = false;
    bool prefix_given = false;
    bool live = false;
    stream_settings stream;
    int passes = 1;
    bool tracking = false;       // -L, -T: serve the hand-tracking service
    std::string tracking_socket;  // -T; empty: tracking_socket_path()
    double tracking_rate = 110.0;
};

options parse_options(int argc, char** argv)
{
    options o;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, ":ho:f:w:s:l:n:r:m:p:H:c:d:g:P:I:b:R:k:G:Sx:LT:F:")) != -1) {
        switch (c) {
        case 'h': o.help = true; break;
        case 'o':
            if (*optarg == '\0') refuse("-o expects a non-empty prefix");
            o.prefix = optarg;
            o.prefix_given = true;
            break;
        case 'g':
            o.live = true;
            o.stream.group = optarg;
            break;
        case 'P': o.stream.port = int(parse_unsigned(optarg, 'P', 65535)); break;
        case 'I': o.stream.interface_address = optarg; break;
        case 'b':
            o.stream.payload_bytes = uint32_t(parse_unsigned(optarg, 'b', max_payload_bytes));
            if (o.stream.payload_bytes == 0) refuse("-b expects at least 1 byte per datagram");
            break;
        case 'R':
            o.stream.frames_per_s = parse_level(optarg, 'R', 1e6);
            if (o.stream.frames_per_s == 0) refuse("-R expects a rate above 0");
            break;
        case 'k': o.passes = int(parse_unsigned(optarg, 'k', 1000000)); break;
        case 'G': o.stream.first_gid = uint32_t(parse_unsigned(optarg, 'G', 0xffffffffu)); break;
        case 'S': o.stream.shuffle = true; break;
        case 'L': o.tracking = true; break;
        case 'T':
            if (*optarg == '\0') refuse("-T expects a socket path");
            o.tracking = true;
            o.tracking_socket = optarg;
            break;
        case 'F':
            o.tracking_rate = parse_level(optarg, 'F', 1000.0);
            if (o.tracking_rate < 1.0) refuse("-F expects 1 to 1000 frames per second");
            break;
        case 'x': {
            stream_fault fault;
            if (!parse_stream_fault(optarg, fault))
                refuse(std::string("-x expects lose:F:K, dup:F:K, reverse:F or junk:F, not '") + optarg + "'");
            o.stream.faults.push_back(fault);
            break;
        }
        case 'f': o.frames = uint32_t(parse_unsigned(optarg, 'f', max_frames)); break;
        case 'w':
            o.sim.frame_words = uint32_t(parse_unsigned(optarg, 'w', max_frame_words));
            if (o.sim.frame_words == 0) refuse("-w expects at least 1 word per frame");
            break;
        case 's': o.sim.start_offset = uint32_t(parse_unsigned(optarg, 's', 0xffffffffu)); break;
        case 'l': o.sim.fire_lead = parse_level(optarg, 'l', 100.0); break;
        case 'n': o.sim.noise_rms = parse_level(optarg, 'n', 1.0); break;
        case 'd': o.sim.direct_level = parse_level(optarg, 'd', 10.0); break;
        case 'c':
            o.sim.burst_cycles = int(parse_unsigned(optarg, 'c', 100));
            if (o.sim.burst_cycles == 0) refuse("-c expects at least 1 cycle");
            break;
        case 'r': o.sim.seed = uint32_t(parse_unsigned(optarg, 'r', 0xffffffffu)); break;
        case 'm': o.geometry = optarg; break;
        case 'p': o.points.push_back(parse_reflector(optarg)); break;
        case 'H': o.hand_class = int(parse_unsigned(optarg, 'H', 3)); break;
        case ':': refuse(std::string("option -") + char(optopt) + " needs a value");
        default: refuse(std::string("unknown option -") + char(optopt));
        }
    }
    if (optind < argc) refuse(std::string("unexpected argument '") + argv[optind] + "'");
    return o;
}

std::FILE* open_output(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) refuse("cannot create " + path + ": " + std::strerror(errno));
    return f;
}

void check_written(std::FILE* f, const std::string& path)
{
    if (std::ferror(f)) refuse("cannot write " + path + ": " + std::strerror(errno));
}

std::atomic<int> stop_streaming{0};

void stop_handler(int) { stop_streaming.store(1); }

// Makes every frame first (the synthesis is slower than the array), then
// sends them at the chosen pace.
int run_live(const options& o, const mic_array& mics, const speaker_array& spk, int hand_class)
{
    const uint32_t frame_bytes = o.sim.frame_words * 4;
    if (o.frames == 0) refuse("-f expects at least 1 frame in live mode");
    if ((unsigned long long)o.frames * frame_bytes > max_live_bytes)
        refuse("live mode holds every frame in memory: " + std::to_string(o.frames) + " frames of " +
               std::to_string(frame_bytes) + " bytes are over 1 GiB");
    stream_settings stream = o.stream;
    stream.start_offset = o.sim.start_offset;

    // The tracking service answers from the start, with the first frame's
    // hands, so that a recorder started meanwhile sees a live tracker.
    std::unique_ptr<tracking_service> tracker;
    if (o.tracking) {
        tracking_service::settings t;
        t.socket_path = o.tracking_socket.empty() ? tracking_socket_path() : o.tracking_socket;
        t.frames_per_second = o.tracking_rate;
        tracker = std::make_unique<tracking_service>(t);
        std::string error;
        if (!tracker->start(error)) refuse(error);
        std::vector<reflector> ignored;
        leap_frame_data_t first{};
        hand_scene_frame(0, hand_class >= 0 ? hand_class : 0, ignored, first);
        tracker->set_hands(first);
        std::printf("array_simulator: serving hand tracking on %s, %.0f frames/s\n", t.socket_path.c_str(),
                    t.frames_per_second);
        std::fflush(stdout);
    }

    array_synthesizer synth(o.sim, mics, spk);
    std::vector<uint32_t> words(std::size_t(o.frames) * o.sim.frame_words);
    std::vector<leap_frame_data_t> records(o.frames);
    std::vector<reflector> scene;
    for (uint32_t f = 0; f < o.frames; ++f) {
        scene = o.points;
        const int cls = hand_class >= 0 ? hand_class : int(f % 4);
        hand_scene_frame(int(f), cls, scene, records[f]);
        synth.synthesize(scene, words.data() + std::size_t(f) * o.sim.frame_words);
    }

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
        if (std::fclose(data) != 0 || std::fclose(leap) != 0) refuse("cannot write " + data_path);
    }

    std::signal(SIGINT, stop_handler);
    std::signal(SIGTERM, stop_handler);
    const double rate = stream.frames_per_s > 0 ? stream.frames_per_s : pdm_rate_hz / o.sim.frame_words;
    std::printf("array_simulator: sending %u frames of %u bytes %s to %s port %d, %u bytes per "
                "datagram, %.2f frames/s\n",
                o.frames, frame_bytes, o.passes == 0 ? "until stopped" : ("x " + std::to_string(o.passes)).c_str(),
                stream.group.c_str(), stream.port, std::min(stream.payload_bytes, frame_bytes), rate);
    std::fflush(stdout);
    long long sent = 0;
    std::string error;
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
    options o = parse_options(argc, argv);
    if (o.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }

    mic_array mics;
    speaker_array spk;
    if (!o.geometry.empty()) {
        if (std::FILE* f = std::fopen(o.geometry.c_str(), "r"))
            std::fclose(f);
        else
            refuse("cannot open geometry file " + o.geometry + ": " + std::strerror(errno));
        mics.readCSV({}, o.geometry);
        spk.readCSV({}, o.geometry);
    }
    const int hand_class = o.hand_class >= 0 ? o.hand_class : (o.points.empty() ? -1 : 0);

    if (o.sim.frame_words > imager_max_frame_words)
        std::printf("array_simulator: note: frames of %u words exceed the %u that echo_imager's "
                    "channel tables hold\n",
                    o.sim.frame_words, imager_max_frame_words);

    if (o.live) return run_live(o, mics, spk, hand_class);
    if (o.tracking) refuse("-L and -T serve hand tracking in live mode (-g) only");

    const std::string data_path = o.prefix + "_data.raw";
    const std::string leap_path = o.prefix + "_leap.txt";
    std::FILE* data = open_output(data_path);
    std::FILE* leap = open_output(leap_path);

    const recording_header header{4, o.sim.frame_words, o.frames, o.sim.start_offset};
    if (!write_recording_header(data, header)) check_written(data, data_path);

    array_synthesizer synth(o.sim, mics, spk);
    std::vector<uint32_t> words(o.sim.frame_words);
    std::vector<reflector> scene;
    int per_class[4] = {0, 0, 0, 0};
    for (uint32_t f = 0; f < o.frames; ++f) {
        scene = o.points;
        leap_frame_data_t record{};
        const int cls = hand_class >= 0 ? hand_class : int(f % 4);
        hand_scene_frame(int(f), cls, scene, record);
        synth.synthesize(scene, words.data());
        // Record line first, then the frame, as the recorder does.
        write_leap_record(leap, record);
        std::fwrite(words.data(), sizeof(uint32_t), words.size(), data);
        check_written(leap, leap_path);
        check_written(data, data_path);
        ++per_class[frame_class(record)];
    }
    const bool data_ok = std::fclose(data) == 0;
    const bool leap_ok = std::fclose(leap) == 0;
    if (!data_ok) refuse("cannot write " + data_path + ": " + std::strerror(errno));
    if (!leap_ok) refuse("cannot write " + leap_path + ": " + std::strerror(errno));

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
    try {
        return run(argc, argv);
    } catch (const fatal_exit& e) {
        std::fflush(stdout);
        return e.status;
    }
}
