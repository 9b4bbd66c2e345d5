#include "array_simulation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

vec3f speaker_point(const speaker_array& spk)
{
    return {spk.speaker.x, spk.plane_y, spk.speaker.z};
}

vec3f mic_point(const mic_array& mics, int k)
{
    return {mics.mics[k].x, mics.plane_y, mics.mics[k].z};
}

// Spreading losses never exceed those of a 1 mm path.
float spread_mm(float d) { return d > 1.0f ? d : 1.0f; }

}  // namespace

float echo_path_mm(const mic_array& mics, const speaker_array& spk, int k, vec3f p)
{
    return norm(p - mic_point(mics, k)) + norm(speaker_point(spk) - p);
}

float direct_path_mm(const mic_array& mics, const speaker_array& spk, int k)
{
    return norm(speaker_point(spk) - mic_point(mics, k));
}

// Faults draw from a generator of their own, so giving one microphone a noisy fault leaves the
// ordinary noise of the others unchanged.
array_synthesizer::array_synthesizer(const simulation_settings& s, const mic_array& m,
                                     const speaker_array& sp)
    : settings(s), mics(m), spk(sp), analog(s.frame_words), rng(s.seed), fault_rng(s.seed ^ 0x5eedfa17u)
{
}

// Faults of one channel act in list order: a gain listed after a noisy entry scales that noise
// too, one listed before it does not.
void array_synthesizer::apply_signal_faults(int k)
{
    for (const microphone_fault& f : settings.microphone_faults) {
        if (f.channel != k) continue;
        if (f.kind == microphone_fault_kind::gain) {
            for (float& x : analog) x = float(double(x) * f.value);
        } else if (f.kind == microphone_fault_kind::noisy) {
            // Uniform noise of width w has an rms of w / sqrt(12), so f.value is the rms: 0.1
            // gives a width of about 0.346.
            const double span = f.value * std::sqrt(12.0);
            for (float& x : analog) x += float(span * ((double(fault_rng()) + 0.5) * 0x1p-32 - 0.5));
        }
    }
}

// Changes only bit k, so the other channels sharing each word keep theirs. For a channel listed as
// both dead and stuck, the later entry wins.
void array_synthesizer::apply_output_faults(int k, uint32_t* words) const
{
    for (const microphone_fault& f : settings.microphone_faults) {
        if (f.channel != k) continue;
        const uint32_t bit = 1u << k;
        if (f.kind == microphone_fault_kind::dead)
            for (uint32_t n = 0; n < settings.frame_words; ++n) words[n] &= ~bit;
        else if (f.kind == microphone_fault_kind::stuck)
            for (uint32_t n = 0; n < settings.frame_words; ++n) words[n] |= bit;
    }
}

// Adds a Hann-windowed burst whose envelope peaks at centre_word (fractional
// PDM word); only the words under the window are visited.
void array_synthesizer::add_burst(double centre_word, double amplitude)
{
    const double carrier_words = pdm_rate_hz / settings.tone_hz;     // 120 at 40 kHz
    const double half_words = 0.5 * settings.burst_cycles * carrier_words;
    const double first = std::ceil(centre_word - half_words);
    const double last = std::floor(centre_word + half_words);
    const double n_words = double(analog.size());
    // Tested on doubles before the conversion to long, so a burst wholly outside the frame ends
    // here and the clamps below only trim partial overlaps.
    if (amplitude == 0.0 || last < 0.0 || first >= n_words) return;
    const long begin = long(std::max(first, 0.0));
    const long end = long(std::min(last, n_words - 1.0));
    constexpr double two_pi = 2.0 * std::numbers::pi;
    for (long n = begin; n <= end; ++n) {
        const double u = double(n) - centre_word;  // words from the burst centre
        // The window is 1 at the centre and falls to 0 at half_words either side; the carrier
        // peaks at the centre too, so the full amplitude is reached there.
        const double window = 0.5 * (1.0 + std::cos(std::numbers::pi * u / half_words));
        analog[n] += float(amplitude * window * std::cos(two_pi * u / carrier_words));
    }
}

void array_synthesizer::synthesize(const std::vector<reflector>& scene, uint32_t* words)
{
    const uint32_t n_words = settings.frame_words;
    std::memset(words, 0, sizeof(uint32_t) * n_words);
    const double t0 = double(pdm_words_per_sample) * (burst_sample(settings.start_offset) - settings.fire_lead);
    // Uniform noise of the requested rms: in the 10 kHz echo band, after
    // decimation, it is Gaussian.
    const double noise_span = settings.noise_rms * std::sqrt(12.0);
    const bool noisy = settings.noise_rms > 0.0;

    for (int k = 0; k < mic_count; ++k) {
        std::fill(analog.begin(), analog.end(), 0.0f);

        const float direct = direct_path_mm(mics, spk, k);
        add_burst(t0 + direct * pdm_words_per_mm,
                  settings.speaker_gain * settings.direct_level * 20.0 / spread_mm(direct));

        for (const reflector& r : scene) {
            const vec3f to_mic = r.position - mic_point(mics, k);
            const vec3f to_speaker = speaker_point(spk) - r.position;
            const float d_rx = norm(to_mic);
            const float d_tx = norm(to_speaker);
            const double amplitude = settings.speaker_gain * double(r.reflectivity) * echo_scale_mm2 /
                                     (spread_mm(d_tx) * spread_mm(d_rx));
            add_burst(t0 + double(d_rx + d_tx) * pdm_words_per_mm, amplitude);
        }

        // Second-order sigma-delta (two integrators, 1-bit feedback), fresh
        // state every frame. Written without branches: the bits are random.
        if (noisy)
            for (uint32_t n = 0; n < n_words; ++n)
                analog[n] += float(noise_span * ((double(rng()) + 0.5) * 0x1p-32 - 0.5));
        if (settings.gain != 1.0)
            for (float& x : analog) x = float(double(x) * settings.gain);
        apply_signal_faults(k);
        double i1 = 0.0, i2 = 0.0, out = 1.0;
        long long clipped = 0;
        for (uint32_t n = 0; n < n_words; ++n) {
            const double x = analog[n];
            const double limited = std::min(std::max(x, -modulator_input_limit), modulator_input_limit);
            clipped += limited != x;
            i1 += limited - out;
            i2 += i1 - out;
            const uint32_t one = i2 >= 0.0;
            out = double(int(2 * one) - 1);
            words[n] |= one << k;
        }
        clipped_samples += clipped;
        apply_output_faults(k, words);
    }
}

// Only the finger tips are mirrored, as wrist and elbow have no x offset. A palm at (0, -300, 0)
// puts the left thumb at (55, -285, 15) and the right one at (-55, -285, 15).
hand_pose make_hand(vec3f palm, bool left)
{
    // Offsets from the palm centre for a left hand (thumb at +x); a right hand
    // mirrors x. Millimetres.
    constexpr vec3f tip_offsets[5] = {
        {55.0f, 15.0f, 15.0f},    // thumb, a little nearer the array
        {28.0f, 0.0f, 88.0f},     // index
        {6.0f, 0.0f, 96.0f},      // middle
        {-16.0f, 0.0f, 88.0f},    // ring
        {-36.0f, 0.0f, 70.0f},    // pinky
    };
    const float side = left ? 1.0f : -1.0f;
    hand_pose h;
    h.left = left;
    h.palm = palm;
    h.wrist = palm + vec3f{0.0f, 5.0f, -65.0f};
    h.elbow = h.wrist + vec3f{0.0f, 60.0f, -230.0f};
    for (int i = 0; i < 5; ++i)
        h.tips[i] = palm + vec3f{side * tip_offsets[i].x, tip_offsets[i].y, tip_offsets[i].z};
    return h;
}

// Appends without clearing, so two hands can share a scene; the caller empties it between frames.
void add_hand_reflectors(const hand_pose& hand, std::vector<reflector>& scene)
{
    scene.push_back({hand.palm, 1.0f});
    scene.push_back({hand.wrist, 0.5f});
    for (const vec3f& tip : hand.tips) scene.push_back({tip, 0.25f});
}

namespace {

// Turns array axes into tracker axes: a point 300 mm in front of the array has y = -300 here and
// +300 in the record.
void to_tracker(vec3f p, float (&out)[3])
{
    out[0] = p.x;
    out[1] = -p.y;
    out[2] = -p.z;
}

}  // namespace

// The handedness is not written; the caller expresses it by the slot and id it passes.
void fill_hand_record(const hand_pose& hand, uint32_t id, leap_hand_data_t& slot)
{
    slot = {};
    slot.id = id;
    to_tracker(hand.elbow, slot.elbow);
    to_tracker(hand.wrist, slot.wrist);
    to_tracker(hand.palm, slot.palm);
    slot.finger_count = 5;
    for (int i = 0; i < 5; ++i) to_tracker(hand.tips[i], slot.tips[i]);
}

void hand_scene_frame(int f, int hand_class, std::vector<reflector>& scene,
                      leap_frame_data_t& record)
{
    hand_scene_frame(f, hand_class, scene, record, 0.0, {0.0f, 0.0f, 0.0f});
}

namespace {

// The example scene's hand of one slot at (fractional) frame t.
hand_pose scene_hand(double t, bool left, bool both)
{
    // One slow cycle every 96 frames; each hand has its own phase.
    const float phase = float(2.0 * std::numbers::pi * t / 96.0);
    // The right hand leads by 1 radian, about 15 frames. Depth repeats every 96 frames, but the
    // factors 1.7 and 1.3 keep x and z from repeating with it.
    const float a = phase + (left ? 0.0f : 1.0f);
    // Ranges from 190 to 530 mm.
    const float depth = 360.0f + 170.0f * std::sin(a);  // mm in front of the array
    // The user's left hand at -x, the right at +x; apart when both are up.
    const float side = left ? -1.0f : 1.0f;
    // Scaling by depth bounds the angle, not the distance. With both hands up, x stays 0.20 to
    // 0.32 of the depth to its own side, so the palms never cross the middle.
    const float x = depth * (side * (both ? 0.26f : 0.10f) + 0.06f * std::sin(1.7f * a));
    const float z = depth * (0.15f * std::sin(1.3f * a + 0.5f) - 0.05f);
    return make_hand({x, -depth, z}, left);
}

double path_wave(const hand_path& p, double t, int axis)
{
    return std::sin(2.0 * std::numbers::pi * t / p.periods[axis] + p.phases[axis]);
}

// A hand on a drawn path at (fractional) frame t.
hand_pose path_hand(const hand_motion& m, double t, bool left, bool both)
{
    const hand_path& p = m.paths[left ? 0 : 1];
    auto wave = [&](int axis) { return path_wave(p, t, axis); };
    const double depth = p.depth_centre + p.depth_swing * wave(0);
    const double side = left ? -1.0 : 1.0;
    double lateral = p.x_centre + p.x_swing * wave(1);
    if (m.crossing) {
        // p.x_centre is how far to its own side a hand is held alone (0.03 to
        // 0.20 of the depth); its swing and the shared sway take it across the
        // midline now and then. Both hands up are 0.18 each to their side, the
        // centre's spread and the swing halved, so the left stays left.
        const double sway = m.sway.x_swing * path_wave(m.sway, t, 1);
        const double own = p.x_swing * wave(1);
        lateral = sway + (both ? side * (0.18 + 0.5 * (p.x_centre - 0.115)) + 0.5 * own : side * p.x_centre + own);
    } else {
        lateral += side * (both ? 0.26 : 0.10);
    }
    const double x = depth * lateral;
    const double z = depth * (p.z_centre + p.z_swing * wave(2));
    return make_hand({float(x), float(-depth), float(z)}, left);
}

hand_pose moved(hand_pose h, vec3f offset)
{
    h.elbow = h.elbow + offset;
    h.wrist = h.wrist + offset;
    h.palm = h.palm + offset;
    for (vec3f& tip : h.tips) tip = tip + offset;
    return h;
}

}  // namespace

namespace {

double draw_uniform(std::mt19937& rng, double low, double high)
{
    return low + (high - low) * ((double(rng()) + 0.5) * 0x1p-32);
}

double draw_log_uniform(std::mt19937& rng, const double (&range)[2])
{
    return std::exp(draw_uniform(rng, std::log(range[0]), std::log(range[1])));
}

}  // namespace

hand_motion make_hand_motion(uint32_t seed, bool crossing)
{
    hand_motion m;
    m.seed = seed;
    m.crossing = crossing && seed != 0;
    if (seed == 0) return m;
    std::mt19937 rng(seed ^ 0x6d07a11fu);
    auto uniform = [&](double low, double high) { return draw_uniform(rng, low, high); };
    constexpr double two_pi = 2.0 * std::numbers::pi;
    for (hand_path& p : m.paths) {
        p.depth_centre = uniform(280.0, 440.0);
        p.depth_swing = uniform(60.0, std::min(p.depth_centre - 190.0, 530.0 - p.depth_centre));
        // Sideways the left hand at -x, the right at +x (within 0.35 of the
        // depth, further apart when both are up); up and down within 0.27 of it.
        p.x_swing = uniform(0.03, 0.08);
        p.x_centre = uniform(p.x_swing - 0.09, 0.09 - p.x_swing);
        p.z_centre = uniform(-0.12, 0.08);
        p.z_swing = uniform(0.05, 0.15);
        // Slow: at most about 13 mm of depth per frame.
        p.periods[0] = uniform(80.0, 200.0);
        p.periods[1] = uniform(40.0, 140.0);
        p.periods[2] = uniform(50.0, 150.0);
        for (double& phase : p.phases) phase = uniform(0.0, two_pi);
    }
    if (m.crossing) {
        // Drawn after the paths above, which keep their depths and heights.
        // A person mostly raises a hand on its own side: a single hand's
        // centre 0.03 to 0.20 of the depth to its side, its own swing 0.04 to
        // 0.10 and the shared sway 0.03 to 0.08, which puts it across the
        // midline in about a tenth of its frames (within 0.38 of the depth).
        std::mt19937 sideways(seed ^ 0x3c1d5e77u);
        for (hand_path& p : m.paths) {
            p.x_centre = draw_uniform(sideways, varied_side_centre[0], varied_side_centre[1]);
            p.x_swing = draw_uniform(sideways, 0.04, 0.10);
        }
        m.sway.x_swing = draw_uniform(sideways, 0.03, 0.08);
        m.sway.periods[1] = draw_uniform(sideways, 60.0, 180.0);
        m.sway.phases[1] = draw_uniform(sideways, 0.0, two_pi);
    }
    return m;
}

recording_variation draw_recording_variation(uint32_t seed)
{
    std::mt19937 rng(seed ^ 0x51a7c0deu);
    recording_variation v;
    v.noise_factor = draw_log_uniform(rng, varied_noise_factor);
    v.gain = draw_log_uniform(rng, varied_gain);
    v.speaker_level = draw_log_uniform(rng, varied_speaker_level);
    return v;
}

std::vector<int> draw_class_runs(uint32_t seed, uint32_t frames)
{
    std::mt19937 rng(seed ^ 0x2b0e3f19u);
    std::vector<int> classes;
    classes.reserve(frames);
    int previous = -1;
    while (classes.size() < frames) {
        // Each run's class differs from the one before.
        int cls = int(rng() % (previous < 0 ? 4u : 3u));
        if (previous >= 0 && cls >= previous) ++cls;
        const int length = varied_run_frames[0] + int(rng() % unsigned(varied_run_frames[1] - varied_run_frames[0] + 1));
        for (int k = 0; k < length && classes.size() < frames; ++k) classes.push_back(cls);
        previous = cls;
    }
    return classes;
}

void hand_scene_frame(int f, int hand_class, std::vector<reflector>& scene, leap_frame_data_t& record,
                      double record_lag_frames, vec3f record_offset, const hand_motion& motion)
{
    auto hand_at = [&](double t, bool left, bool both) {
        return motion.seed == 0 ? scene_hand(t, left, both) : path_hand(motion, t, left, both);
    };
    record = {};
    record.frame_id = uint32_t(f) + 1;
    const bool both = hand_class == 3;
    for (int slot = 0; slot < 2; ++slot) {
        const bool left = slot == 0;
        if (!(hand_class & (left ? 1 : 2))) continue;
        add_hand_reflectors(hand_at(double(f), left, both), scene);
        hand_pose reported = hand_at(double(f) - record_lag_frames, left, both);
        if (record_offset.x != 0.0f || record_offset.y != 0.0f || record_offset.z != 0.0f)
            reported = moved(reported, record_offset);
        fill_hand_record(reported, left ? left_hand_id : right_hand_id, left ? record.left : record.right);
        ++record.hand_count;
    }
}
