/*
 * Turns the command line into one simulator_options value, or ends the run when it refuses
 * something. A getopt loop passes each option's text to a small parser that checks syntax and
 * range before the value is stored. Rules that join two options, and settings derived from others,
 * wait until the loop is over, so they do not depend on the order in which the options were typed.
 * Refusals leave by throwing fatal_exit, so the caller does not see a half-checked result.
 */
#include "simulator_options.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fatal_exit.h"
#include "program_version.h"

// The numbers here are typed by hand and have to follow the code: 40 frames, 110 tracking frames
// per second, one pass and mode 600 repeat defaults of simulator_options, and the option letters
// repeat the getopt string below. The 10.8 ms is 51700 words / 4.8 MHz = 10.77 ms. With the
// default offset and lead the burst is centred at decimated sample 170 - 9.5 = 160.5.
const char* const simulator_usage_text =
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
    "  -M seed       hand motion seed: every hand's path (its centre, extent,\n"
    "                speeds and phases within the field of view) drawn from it\n"
    "                (default 0: the same path in every recording)\n"
    "  -V            varied recording, drawn from -M: classes in runs, a single\n"
    "                hand across the midline now and then, and the noise, the\n"
    "                microphones' gain and the speaker's level drawn per recording\n"
    "  -N            with -V: the noise stays at -n (gain and level still drawn)\n"
    "  -m file       geometry CSV file (MIC and SP rows; a LEAP row is checked, not\n"
    "                used); default: the built-in head\n"
    "  -D fault      a fault of the rig, repeatable (none by default):\n"
    "                dead:C         microphone C (0 to 31) gives only 0 bits\n"
    "                stuck:C        microphone C gives only 1 bits\n"
    "                noisy:C:RMS    extra white noise of RMS per PDM sample on C\n"
    "                gain:C:FACTOR  microphone C's signal and noise times FACTOR\n"
    "                offset:X,Y,Z   the hand records lie X,Y,Z mm (array frame)\n"
    "                               from the hands that make the echoes\n"
    "                lag:MS         a frame's hand record shows the hands MS ms\n"
    "                               earlier (frames at the chirp rate, 4.8 MHz / words)\n"
    "                speaker:FACTOR the speaker's burst (direct path and echoes)\n"
    "                               times FACTOR (0 to 100; below 1: a weak speaker)\n"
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
    "                lose:P%   every datagram is lost with probability P percent\n"
    "                dup:P%    every datagram is sent twice with probability P percent\n"
    "                reorder:P%  every datagram changes places with the next one\n"
    "                          of its frame with probability P percent\n"
    "                number    word 0 of every frame sent is its number in the\n"
    "                          stream (from 0), word 1 the time it was sent\n"
    "                          (monotonic clock, 100 us units, low 32 bits)\n"
    "                tracking-clock  tracking frame ids are the time they are\n"
    "                          sent, in the same units (still counting up)\n"
    "  -L            also serve the scene's hands as the hand-tracking service, on\n"
    "                $HAND_TRACKING_SOCKET (default $XDG_RUNTIME_DIR/hand_tracking.sock,\n"
    "                else /tmp/hand_tracking-UID/hand_tracking.sock): each frame's\n"
    "                hands from half a frame period before its datagrams until half\n"
    "                a period after them\n"
    "  -T path       the same on the Unix socket path\n"
    "  -A mode       the tracking socket's mode, octal (default 600: this user\n"
    "                only; 660 lets the socket's group connect)\n"
    "  -F rate       hand-tracking frames per second on average (default 110; at\n"
    "                least one per array frame, sent as its hands take over)\n";

// Flushes before throwing, so the message is out whatever becomes of the exception. The exception
// carries the same text, and throwing instead of calling exit lets destructors run on the way to a
// handler.
[[noreturn]] void simulator_fail(const std::string& what)
{
    std::fprintf(stderr, "array_simulator: %s\n", what.c_str());
    std::fflush(stderr);
    throw fatal_exit(1, what);
}

// The parsers below rely on this not returning: after a failed check they have no else branch and
// would go on to use the bad value.
[[noreturn]] void simulator_refuse(const std::string& what)
{
    std::fprintf(stderr, "array_simulator: %s\n", what.c_str());
    std::fprintf(stderr, "Try 'array_simulator -h' for the options.\n");
    std::fflush(stderr);
    throw fatal_exit(1, what);
}

namespace {

// The range includes both 0 and max. Callers pick a max that fits the type they cast to, as -P
// does with 65535 before the cast to int; options for which 0 makes no sense test for it after the
// call.
unsigned long long parse_unsigned(const char* text, char option, unsigned long long max)
{
    const std::string name = std::string("-") + option;
    // strtoull reports overflow through errno and does not clear it on success, so an ERANGE left
    // from earlier would make a good number look too large.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // Empty text needs its own test, because strtoull then returns 0 with end already at the
    // terminator. So does the minus sign, which strtoull accepts and applies in unsigned
    // arithmetic, turning a large negative number into a small positive one. A tail, such as the x
    // of 12x, is caught through end.
    if (*text == '\0' || *text == '-' || *end != '\0' || errno == ERANGE || v > max)
        simulator_refuse(name + " expects a whole number from 0 to " + std::to_string(max) + ", not '" +
               text + "'");
    return v;
}

// The second argument is the start of the error message, so a caller can name one part of a value,
// such as -p x, and not just the option.
double parse_real(const std::string& text, const std::string& what)
{
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod reads inf and nan as valid numbers, hence the isfinite test. The range tests of the
    // callers depend on it, since a comparison with NaN is false and would let it through.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        simulator_refuse(what + " expects a finite number, not '" + text + "'");
    return v;
}

// Both ends of the range are accepted, so an option that must be above 0 adds its own test, as -R
// and -F do.
double parse_level(const char* text, char option, double max)
{
    const std::string name = std::string("-") + option;
    const double v = parse_real(text, name);
    if (v < 0.0 || v > max)
        simulator_refuse(name + " expects a value from 0 to " + std::to_string(max) + ", not '" + text + "'");
    return v;
}

// Splits at the commas first and converts afterwards, so the number of fields is known before a
// value is read.
reflector parse_reflector(const char* text)
{
    std::vector<std::string> fields;
    std::string field;
    for (const char* p = text;; ++p) {
        // The terminator closes a field just as a comma does, which is how the last field gets
        // stored: 10,-200,0 gives three fields. Empty fields are kept, so 10,,0 also gives three
        // and parse_real then refuses the empty one, and a trailing comma counts as an empty
        // fourth.
        if (*p == ',' || *p == '\0') {
            fields.push_back(field);
            field.clear();
            if (*p == '\0') break;
        } else {
            field += *p;
        }
    }
    if (fields.size() < 3 || fields.size() > 4)
        simulator_refuse(std::string("-p expects x,y,z or x,y,z,reflectivity in mm, not '") + text + "'");
    reflector r;
    r.position.x = float(parse_real(fields[0], "-p x"));
    r.position.y = float(parse_real(fields[1], "-p y"));
    r.position.z = float(parse_real(fields[2], "-p z"));
    // With three fields the reflectivity keeps the default that the reflector type gives it.
    if (fields.size() == 4) r.reflectivity = float(parse_real(fields[3], "-p reflectivity"));
    // The limits apply to the magnitude, so negative values pass too: coordinates up to 1e5 mm
    // (100 m) either way, reflectivity up to 1e6 either way.
    if (std::fabs(r.position.x) > 1e5f || std::fabs(r.position.y) > 1e5f ||
        std::fabs(r.position.z) > 1e5f || std::fabs(r.reflectivity) > 1e6f)
        simulator_refuse(std::string("-p position or reflectivity out of range: '") + text + "'");
    return r;
}

}  // namespace

// Giving an option twice keeps the last value, except for -p, -x and -D, which add to what came
// before.
simulator_options parse_simulator_options(int argc, char** argv)
{
    simulator_options o;
    // Asked before the getopt scan, so a request for help is answered with the default options
    // even when another argument would have been refused.
    if (asks_for_help(argc, argv)) {
        o.help = true;
        return o;
    }
    // Silences getopt's own messages; the ':' and default cases below report through
    // simulator_refuse instead.
    opterr = 0;
    optind = 0;  // full restart of getopt's scan
    int c;
    // The leading colon makes getopt return ':' for a missing value, so that it can be told from
    // an unknown option, which returns '?'. A letter followed by a colon takes a value in optarg.
    // A new option needs its letter here, a case below and a line in the usage text.
    while ((c = getopt(argc, argv, ":ho:f:w:s:l:n:r:m:p:H:c:d:g:P:I:b:R:k:G:Sx:LT:F:D:M:A:VN")) != -1) {
        switch (c) {
        case 'h': o.help = true; break;
        case 'o':
            if (*optarg == '\0') simulator_refuse("-o expects a non-empty prefix");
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
            // parse_unsigned lets 0 through, and a datagram without frame bytes would carry a
            // frame no further.
            if (o.stream.payload_bytes == 0) simulator_refuse("-b expects at least 1 byte per datagram");
            break;
        case 'R':
            o.stream.frames_per_s = parse_level(optarg, 'R', 1e6);
            if (o.stream.frames_per_s == 0) simulator_refuse("-R expects a rate above 0");
            break;
        case 'k': o.passes = int(parse_unsigned(optarg, 'k', 1000000)); break;
        case 'G': o.stream.first_gid = uint32_t(parse_unsigned(optarg, 'G', 0xffffffffu)); break;
        case 'S': o.stream.shuffle = true; break;
        case 'L': o.tracking = true; break;
        // Naming a socket turns the service on by itself, without -L. An empty path is refused
        // because an empty tracking_socket stands for the default path.
        case 'T':
            if (*optarg == '\0') simulator_refuse("-T expects a socket path");
            o.tracking = true;
            o.tracking_socket = optarg;
            break;
        case 'A': {
            char* end = nullptr;
            const unsigned long mode = std::strtoul(optarg, &end, 8);
            // Both owner bits must be set: 660 passes, 400 fails for want of the write bit, and
            // 680 fails because 8 is not an octal digit. Overflow needs no errno test, since
            // strtoul then returns its largest value, which is above 0777.
            if (*optarg == '\0' || *end != '\0' || mode > 0777 || (mode & 0600) != 0600)
                simulator_refuse(std::string("-A expects an octal mode from 600 to 777 that lets the service's "
                                             "user read and write, not '") + optarg + "'");
            o.tracking_socket_mode = unsigned(mode);
            break;
        }
        case 'F':
            o.tracking_rate = parse_level(optarg, 'F', 1000.0);
            // Narrows the 0 to 1000 of parse_level to the 1 to 1000 that tracking_service::start
            // accepts, so a bad rate is refused here, before the service is set up.
            if (o.tracking_rate < 1.0) simulator_refuse("-F expects 1 to 1000 frames per second");
            break;
        case 'x': {
            // Taken out before parse_stream_fault because it sets how tracking frames get their
            // ids and adds nothing to the list of datagram faults.
            if (std::string(optarg) == "tracking-clock") {
                o.tracking_clock_ids = true;
                break;
            }
            stream_fault fault;
            if (!parse_stream_fault(optarg, fault))
                simulator_refuse(std::string("-x expects lose:F:K, dup:F:K, reverse:F, junk:F, lose:P%, dup:P%, "
                                             "reorder:P%, number or tracking-clock, not '") +
                                 optarg + "'");
            o.stream.faults.push_back(fault);
            break;
        }
        case 'D': {
            std::string error;
            // The parser writes into o.faults directly, so repeated -D options build up in one
            // place. The simulation's copies are made after the loop.
            if (!parse_rig_fault(optarg, o.faults, error)) simulator_refuse(error);
            break;
        }
        case 'f': o.frames = uint32_t(parse_unsigned(optarg, 'f', simulator_max_frames)); break;
        case 'w':
            o.sim.frame_words = uint32_t(parse_unsigned(optarg, 'w', simulator_max_frame_words));
            // A frame of 0 words would also make tracker_lag_frames divide by zero.
            if (o.sim.frame_words == 0) simulator_refuse("-w expects at least 1 word per frame");
            break;
        case 's': o.sim.start_offset = uint32_t(parse_unsigned(optarg, 's', 0xffffffffu)); break;
        case 'l': o.sim.fire_lead = parse_level(optarg, 'l', 100.0); break;
        case 'n': o.sim.noise_rms = parse_level(optarg, 'n', 1.0); break;
        case 'd': o.sim.direct_level = parse_level(optarg, 'd', 10.0); break;
        case 'c':
            o.sim.burst_cycles = int(parse_unsigned(optarg, 'c', 100));
            if (o.sim.burst_cycles == 0) simulator_refuse("-c expects at least 1 cycle");
            break;
        case 'M': o.motion_seed = uint32_t(parse_unsigned(optarg, 'M', 0xffffffffu)); break;
        case 'V': o.varied = true; break;
        case 'N': o.fixed_noise = true; break;
        case 'r': o.sim.seed = uint32_t(parse_unsigned(optarg, 'r', 0xffffffffu)); break;
        case 'm': o.geometry = optarg; break;
        case 'p': o.points.push_back(parse_reflector(optarg)); break;
        // An explicit -H 0 is not the same as leaving the option out: unset stays -1, which means
        // cycling through the classes, or no hands when -p is given.
        case 'H': o.hand_class = int(parse_unsigned(optarg, 'H', 3)); break;
        // In both failing cases optopt holds the letter concerned.
        case ':': simulator_refuse(std::string("option -") + char(optopt) + " needs a value");
        default: simulator_refuse(std::string("unknown option -") + char(optopt));
        }
    }
    // When the scan ends, optind is the index of the first argument that is not an option; the
    // simulator takes none.
    if (optind < argc) simulator_refuse(std::string("unexpected argument '") + argv[optind] + "'");
    // Seed 0 stands for the fixed example path, so it cannot also serve as a seed to draw from.
    // Testing after the loop lets -V come before -M.
    if (o.varied && o.motion_seed == 0) simulator_refuse("-V draws its recording from a motion seed: give -M 1 or more");
    if (o.fixed_noise && !o.varied) simulator_refuse("-N keeps a varied recording's noise at -n: give -V");
    o.sim.microphone_faults = o.faults.microphones;
    // Must come before the block below, which multiplies this gain: a fault factor of 0.5 and a
    // drawn level of 0.8 give 0.4.
    o.sim.speaker_gain = o.faults.speaker_gain;
    if (o.varied) {
        const recording_variation v = draw_recording_variation(o.motion_seed);
        // The draw is made from the seed with or without -N, which just leaves the noise factor
        // unused. The factor scales the -n value: 0.02 with a factor of 1.5 becomes 0.03.
        if (!o.fixed_noise) o.sim.noise_rms *= v.noise_factor;
        o.sim.gain = v.gain;
        o.sim.speaker_gain *= v.speaker_level;  // on top of a weak speaker (-D speaker)
    }
    return o;
}

// The lag in seconds times frames per second. For 20 ms and 51700 words at 4.8 MHz that is 0.02 *
// 4800000 / 51700, about 1.86 frames; the result is not rounded.
double tracker_lag_frames(const simulator_options& o)
{
    return o.faults.tracker_lag_ms * 1e-3 * pdm_rate_hz / double(o.sim.frame_words);
}
