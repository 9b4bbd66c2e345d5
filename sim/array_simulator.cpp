// array_simulator: writes a synthetic recording pair <prefix>_data.raw and
// <prefix>_leap.txt from a described scene (point reflectors or moving hands),
// in the layout the recorder writes and echo_imager reads.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "array_simulation.h"
#include "fatal_exit.h"
#include "geometry.h"
#include "leap_record.h"
#include "recording_header.h"
#include "simulator_options.h"

namespace {

constexpr uint32_t imager_max_frame_words = 51724;  // 2048 + 20 decimated samples

std::FILE* open_output(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) simulator_refuse("cannot create " + path + ": " + std::strerror(errno));
    return f;
}

void check_written(std::FILE* f, const std::string& path)
{
    if (std::ferror(f)) simulator_refuse("cannot write " + path + ": " + std::strerror(errno));
}

int run(int argc, char** argv)
{
    simulator_options o = parse_simulator_options(argc, argv);
    if (o.help) {
        std::fputs(simulator_usage_text, stdout);
        return 0;
    }

    mic_array mics;
    speaker_array spk;
    if (!o.geometry.empty()) {
        if (std::FILE* f = std::fopen(o.geometry.c_str(), "r"))
            std::fclose(f);
        else
            simulator_refuse("cannot open geometry file " + o.geometry + ": " + std::strerror(errno));
        mics.readCSV({}, o.geometry);
        spk.readCSV({}, o.geometry);
    }
    const int hand_class = o.hand_class >= 0 ? o.hand_class : (o.points.empty() ? -1 : 0);

    if (o.sim.frame_words > imager_max_frame_words)
        std::printf("array_simulator: note: frames of %u words exceed the %u that echo_imager's "
                    "channel tables hold\n",
                    o.sim.frame_words, imager_max_frame_words);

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
    if (!data_ok) simulator_refuse("cannot write " + data_path + ": " + std::strerror(errno));
    if (!leap_ok) simulator_refuse("cannot write " + leap_path + ": " + std::strerror(errno));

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
