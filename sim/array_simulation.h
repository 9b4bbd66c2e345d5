// Synthetic echoes for the 32-microphone head: a 40 kHz tone burst from the
// speaker, its direct path and its echoes from point reflectors, white noise,
// and a second-order sigma-delta modulator per microphone giving the 1-bit PDM
// words of one frame. Also the scene of moving hands used for the example
// recording. Positions are millimetres in the array frame.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "grid/geometry.h"
#include "leap_record.h"
#include "base/vec3.h"
#include "rig_faults.h"

constexpr double pdm_rate_hz = 4.8e6;              // PDM clock, one word per period
constexpr int pdm_words_per_sample = 25;           // decimation to 192 kHz
constexpr double speed_of_sound_mm_s = 343000.0;   // as in mic_array::samples_per_mm
constexpr double pdm_words_per_mm = pdm_rate_hz / speed_of_sound_mm_s;  // path mm -> PDM words
constexpr unsigned first_table_sample = 170;       // earliest decimated sample of column 0
constexpr double modulator_input_limit = 0.5;      // |x| the modulator is driven with at most
constexpr float echo_scale_mm2 = 1000.0f;          // reflectivity 1 at 100 mm + 100 mm: amplitude 0.1

// One point reflector: the echo amplitude at microphone k is
// reflectivity * echo_scale_mm2 / (|S - P| * |P - M_k|), full scale = 1.
struct reflector {
    vec3f position;            // mm, array frame
    float reflectivity = 1.0f;
};

struct simulation_settings {
    uint32_t frame_words = 51700;   // PDM words per frame
    uint32_t start_offset = 0;      // header field; the burst is centred at max(170, this) - lead
    // Decimated samples by which the burst's centre precedes the echo window
    // start, as an array controller calibrated against the imager's chain
    // fires it: the decimator (about 1 sample) and the default band-pass
    // (8.6 samples of group delay at 40 kHz) delay an echo by this much, so
    // its peak then lands on the column of its round-trip delay. 0 gives the
    // uncalibrated timing, which images every echo about 2 cells too deep.
    double fire_lead = 9.5;
    double tone_hz = 40000.0;       // burst carrier
    int burst_cycles = 6;           // carrier cycles under the Hann window
    double direct_level = 0.15;     // direct-path amplitude for a 20 mm speaker-microphone path
    double noise_rms = 0.02;        // white noise per PDM sample, full scale = 1
    double gain = 1.0;              // factor on every microphone's signal and noise
    uint32_t seed = 1;              // std::mt19937 seed of the noise
    std::vector<microphone_fault> microphone_faults;  // none by default
    double speaker_gain = 1.0;      // the burst's amplitude (direct path and echoes) times this
};

// Decimated sample (192 kHz, counted from a frame's first word) at which the
// burst's envelope peaks: the imager's table column 0.
inline unsigned burst_sample(uint32_t start_offset)
{
    return start_offset > first_table_sample ? start_offset : first_table_sample;
}

// Round-trip path speaker -> P -> microphone k (mm), with the elements placed
// at their arrays' plane_y as the point-to-point delay model does.
float echo_path_mm(const mic_array& mics, const speaker_array& spk, int k, vec3f p);

// Direct speaker -> microphone k path (mm).
float direct_path_mm(const mic_array& mics, const speaker_array& spk, int k);

// Turns scenes into PDM frames. Holds its scratch signal (frame_words floats)
// and the noise generator, which runs on from frame to frame: a recording is
// determined by the settings, the geometry and the scenes.
class array_synthesizer {
public:
    simulation_settings settings;
    mic_array mics;
    speaker_array spk;
    long long clipped_samples = 0;  // modulator inputs limited to +-0.5 so far

    array_synthesizer(const simulation_settings& s, const mic_array& m, const speaker_array& sp);

    // Writes one frame: words[frame_words], bit c of word n = microphone c at
    // PDM period n, 1 for +1.
    void synthesize(const std::vector<reflector>& scene, uint32_t* words);

private:
    std::vector<float> analog;  // frame_words samples of one microphone
    std::mt19937 rng;
    std::mt19937 fault_rng;     // the noisy microphones' extra noise, apart from rng

    // Gain and extra noise of microphone k's signal, before its modulator.
    void apply_signal_faults(int k);
    // Dead and stuck microphones: bit k of every word forced to 0 or 1.
    void apply_output_faults(int k, uint32_t* words) const;

    void add_burst(double centre_word, double amplitude);
};

// A hand in the array frame: palm facing the array (+y), fingers up (+z),
// forearm down. Left hands have the thumb at +x, right hands at -x.
struct hand_pose {
    bool left = true;
    vec3f elbow, wrist, palm;
    vec3f tips[5];  // thumb, index, middle, ring, pinky
};

hand_pose make_hand(vec3f palm, bool left);

// Palm (strongest), wrist and the five finger tips as reflectors.
void add_hand_reflectors(const hand_pose& hand, std::vector<reflector>& scene);

// Fills a record slot with the hand in the tracker's frame, (x, -y, -z).
void fill_hand_record(const hand_pose& hand, uint32_t id, leap_hand_data_t& slot);

// Hand ids written for the two slots.
constexpr uint32_t left_hand_id = 1;
constexpr uint32_t right_hand_id = 2;

// The moving hands' paths. Seed 0 is the example's path, the same in every
// recording; any other seed draws each hand's own path from it (centre,
// extent, period and phase of its depth, sideways and up-down motion), with
// the palms at depths 190 ... 530 mm and inside the field of view, the left
// hand at -x and the right at +x.
//
// A varied recording (-V) draws its sideways motion otherwise: a sway the
// two hands share and each hand's own distance to its side and swing, so
// that a single hand is mostly on its own side and sometimes crosses the
// midline (about a tenth of its frames); with both hands up the left stays left
// of the right.
struct hand_path {
    double depth_centre = 0.0, depth_swing = 0.0;  // mm
    double x_centre = 0.0, x_swing = 0.0;          // fractions of the depth
    double z_centre = 0.0, z_swing = 0.0;          // fractions of the depth
    double periods[3] = {0.0, 0.0, 0.0};           // frames per cycle: depth, x, z
    double phases[3] = {0.0, 0.0, 0.0};            // radians at frame 0
};

struct hand_motion {
    uint32_t seed = 0;
    bool crossing = false;  // a varied recording's sideways motion
    hand_path paths[2];     // left, right; unused for seed 0
    // Crossing only: the shared sway, x_swing of the depth with period
    // periods[1] and phase phases[1].
    hand_path sway;
};

hand_motion make_hand_motion(uint32_t seed, bool crossing = false);

// Ranges a varied recording's settings are drawn from, each uniform on a log
// scale: the noise as a factor on -n, the microphones' gain and the speaker's level.
constexpr double varied_noise_factor[2] = {0.5, 2.0};
constexpr double varied_gain[2] = {0.7, 1.4};
constexpr double varied_speaker_level[2] = {0.7, 1.4};
// How far to its own side a varied recording's single hand is centred, as
// fractions of its depth.
constexpr double varied_side_centre[2] = {0.03, 0.20};
// Frames in one run of a varied recording's classes.
constexpr int varied_run_frames[2] = {4, 24};

struct recording_variation {
    double noise_factor = 1.0, gain = 1.0, speaker_level = 1.0;
};

// A varied recording's noise factor, gain and speaker level, drawn from its seed.
recording_variation draw_recording_variation(uint32_t seed);

// A varied recording's class per frame: runs of varied_run_frames frames, each
// run's class drawn from the seed and different from the run before, as a
// person raising and lowering hands makes them.
std::vector<int> draw_class_runs(uint32_t seed, uint32_t frames);

// The example scene: frame f (from 0) holds the hands of hand_class (0 none,
// 1 left, 2 right, 3 both), moving slowly from frame to frame in front of the
// array (palms at depths 190 ... 530 mm). Appends their reflectors to scene and
// sets the record's hands, hand_count and frame_id (f + 1).
void hand_scene_frame(int f, int hand_class, std::vector<reflector>& scene,
                      leap_frame_data_t& record);

// The same with a faulty tracker and the hands on the paths of motion: the
// reflectors are the hands of frame f, the record holds the hands of
// (fractional) frame f - record_lag_frames, moved by record_offset (mm, array
// frame).
void hand_scene_frame(int f, int hand_class, std::vector<reflector>& scene, leap_frame_data_t& record,
                      double record_lag_frames, vec3f record_offset,
                      const hand_motion& motion = {});
