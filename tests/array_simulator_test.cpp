// The synthetic recording tool, run as a program: file layout, hand records,
// and the physics of its PDM streams checked with a decimator of our own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "leap_record.h"
#include "non_finite_geometry.h"
#include "recording_header.h"
#include "base/fatal_exit.h"
#include "simulator_options.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory per test, removed afterwards.
class scratch_dir {
public:
    fs::path path;
    scratch_dir()
    {
        std::string pattern = (fs::temp_directory_path() / "array_simulator_XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~scratch_dir() { fs::remove_all(path); }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string file(const std::string& name) const { return (path / name).string(); }
    // Directory of run i of a batch, created on first use.
    fs::path run(std::size_t i) const
    {
        const fs::path d = path / std::to_string(i);
        fs::create_directories(d);
        return d;
    }
    std::string file(std::size_t i, const std::string& name) const { return (run(i) / name).string(); }
};

struct run_result {
    int status = -1;  // the shell's $?: the exit status, 128 + n after signal n
    std::string out, err;
};

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs the tool once per argument string, all runs at the same time, run i in
// directory run(i) (so a process start-up is paid once per batch, not per run).
std::vector<run_result> run_simulator_all(const scratch_dir& dir, const std::vector<std::string>& args)
{
    std::string script;
    for (std::size_t i = 0; i < args.size(); ++i)
        script += "( cd '" + dir.run(i).string() + "' && '" ARRAY_SIMULATOR_PATH "' " + args[i] +
                  " >stdout.txt 2>stderr.txt; echo $? >status.txt ) &\n";
    script += "wait\n";
    const std::string script_path = dir.file("runs.sh");
    std::ofstream(script_path) << script;
    const std::string cmd = "sh '" + script_path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<run_result> results(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string status = slurp(dir.file(i, "status.txt"));
        if (!status.empty()) results[i].status = std::atoi(status.c_str());
        results[i].out = slurp(dir.file(i, "stdout.txt"));
        results[i].err = slurp(dir.file(i, "stderr.txt"));
    }
    return results;
}

run_result run_simulator(const scratch_dir& dir, const std::string& args)
{
    return run_simulator_all(dir, {args})[0];
}

struct recording {
    recording_header header{};
    std::vector<uint32_t> words;  // all frames
    std::size_t file_bytes = 0;
};

recording read_recording(const std::string& path)
{
    recording rec;
    const std::string bytes = slurp(path);
    rec.file_bytes = bytes.size();
    if (bytes.size() >= 16) {
        std::memcpy(&rec.header, bytes.data(), 16);
        rec.words.resize((bytes.size() - 16) / 4);
        if (!rec.words.empty())
            std::memcpy(rec.words.data(), bytes.data() + 16, rec.words.size() * 4);
    }
    return rec;
}

std::vector<leap_frame_data_t> read_records(const std::string& path)
{
    std::vector<leap_frame_data_t> records;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return records;
    leap_frame_data_t r{};
    while (read_leap_record(f, r)) records.push_back(r);
    std::fclose(f);
    return records;
}

int line_count(const std::string& path)
{
    const std::string text = slurp(path);
    int n = 0;
    for (std::size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += 2) ++n;
    return n;
}

// ---- An independent view of the built-in head and the sound path ----

struct point {
    double x, y, z;
};

double distance(point a, point b)
{
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

point builtin_mic(int k)
{
    if (k < 16) return {30.4 - 3.8 * k, 0.0, 0.0};
    return {-30.4, 0.0, -26.6 + 3.8 * (k - 16)};
}

const point builtin_speaker{0.0, -3.0, 10.0};
constexpr double samples_per_mm = 192000.0 / 343000.0;

// ---- A plain fourth-order CIC, ratio 25, on one channel ----

// Output j is taken after word 25 j + 24 and is centred on word 25 j - 24
// (the kernel is 97 words long), i.e. on decimated time j - 0.96.
constexpr double cic_delay_samples = 48.0 / 25.0 - 24.0 / 25.0;
constexpr double cic_gain = 390625.0;  // 25^4

std::vector<double> cic_channel(const uint32_t* words, std::size_t n_words, int channel)
{
    std::vector<double> acc(n_words);
    for (std::size_t n = 0; n < n_words; ++n) acc[n] = (words[n] >> channel) & 1u ? 1.0 : -1.0;
    for (int stage = 0; stage < 4; ++stage)
        for (std::size_t n = 1; n < n_words; ++n) acc[n] += acc[n - 1];
    std::vector<double> out;
    for (std::size_t n = 24; n < n_words; n += 25) out.push_back(acc[n]);
    for (int stage = 0; stage < 4; ++stage) {
        double previous = 0.0;
        for (double& v : out) {
            const double in = v;
            v = in - previous;
            previous = in;
        }
    }
    for (double& v : out) v /= cic_gain;
    // The first outputs are the filter's start-up.
    for (std::size_t j = 0; j < out.size() && j < 4; ++j) out[j] = 0.0;
    return out;
}

struct burst_estimate {
    double time = 0.0;       // decimated samples from the frame start, the envelope's centre
    double amplitude = 0.0;  // carrier amplitude after the decimator
};

// The energy of a burst of `burst_samples` decimated samples: its strongest
// stretch, then the energy centroid and the amplitude of a Hann-windowed tone.
burst_estimate find_burst(const std::vector<double>& y, double burst_samples)
{
    const int half = int(burst_samples / 2.0 + 0.5);
    int best = 0;
    double best_energy = -1.0;
    for (int j = half; j + half < int(y.size()); ++j) {
        double e = 0.0;
        for (int i = j - half; i <= j + half; ++i) e += y[i] * y[i];
        if (e > best_energy) {
            best_energy = e;
            best = j;
        }
    }
    double sum = 0.0, moment = 0.0;
    for (int i = best - half; i <= best + half; ++i) {
        sum += y[i] * y[i];
        moment += i * y[i] * y[i];
    }
    burst_estimate b;
    b.time = moment / sum - cic_delay_samples;
    // A Hann-windowed tone of amplitude A over N samples holds 3 N A^2 / 16.
    b.amplitude = std::sqrt(sum * 16.0 / (3.0 * burst_samples));
    return b;
}

// Power of y at frequency f (Hz, 192 kHz samples) over samples [from, to).
double tone_power(const std::vector<double>& y, int from, int to, double f)
{
    double re = 0.0, im = 0.0;
    for (int i = from; i < to; ++i) {
        const double a = 2.0 * std::numbers::pi * f * i / 192000.0;
        re += y[i] * std::cos(a);
        im += y[i] * std::sin(a);
    }
    return re * re + im * im;
}

// The decimator's gain at 40 kHz: (sin(25 pi f/fs) / (25 sin(pi f/fs)))^4.
double cic_droop_40k()
{
    const double x = std::numbers::pi * 40000.0 / 4.8e6;
    return std::pow(std::sin(25.0 * x) / (25.0 * std::sin(x)), 4);
}

}  // namespace

// ---- Files ----

struct layout_case {
    const char* args;
    uint32_t frames, frame_words, start_offset;
    std::vector<int> classes;
};

TEST(ArraySimulatorFiles, HeaderSizesAndRecordsFollowTheOptions)
{
    const layout_case cases[] = {
        {"-f 2", 2, 51700, 0, {0, 1}},
        {"-f 6 -w 5000 -s 300", 6, 5000, 300, {0, 1, 2, 3, 0, 1}},
        {"-f 3 -w 4000 -H 2", 3, 4000, 0, {2, 2, 2}},
        {"-f 3 -w 3001 -s 20 -p 0,-200,0 -p 10,-300,5,2", 3, 3001, 20, {0, 0, 0}},
        {"-f 2 -w 3000 -p 0,-200,0 -H 3", 2, 3000, 0, {3, 3}},
        {"-f 0", 0, 51700, 0, {}},
    };
    scratch_dir dir;
    std::vector<std::string> args;
    for (const layout_case& c : cases) args.push_back(std::string(c.args) + " -o rec");
    const std::vector<run_result> results = run_simulator_all(dir, args);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const layout_case& c = cases[i];
        const run_result& r = results[i];
        SCOPED_TRACE(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("wrote " + std::to_string(c.frames) + " frames"), std::string::npos)
            << r.out;

        const recording rec = read_recording(dir.file(i, "rec_data.raw"));
        EXPECT_EQ(rec.file_bytes, 16u + std::size_t(c.frames) * 4u * c.frame_words);
        EXPECT_EQ(rec.header.word_bytes, 4u);
        EXPECT_EQ(rec.header.frame_words, c.frame_words);
        EXPECT_EQ(rec.header.frame_count, c.frames);
        EXPECT_EQ(rec.header.start_offset, c.start_offset);

        EXPECT_EQ(line_count(dir.file(i, "rec_leap.txt")), int(c.frames));
        const std::vector<leap_frame_data_t> records = read_records(dir.file(i, "rec_leap.txt"));
        ASSERT_EQ(records.size(), c.classes.size());
        for (std::size_t f = 0; f < records.size(); ++f) {
            const leap_frame_data_t& rec_f = records[f];
            EXPECT_EQ(frame_class(rec_f), c.classes[f]) << "frame " << f;
            EXPECT_EQ(rec_f.frame_id, f + 1);
            const int hands = (c.classes[f] & 1) + (c.classes[f] >> 1);
            EXPECT_EQ(int(rec_f.hand_count), hands);
            if (c.classes[f] == 0) {
                // Nothing but the frame id.
                leap_frame_data_t expected{};
                expected.frame_id = rec_f.frame_id;
                EXPECT_EQ(std::memcmp(&expected, &rec_f, sizeof expected), 0) << "frame " << f;
            }
        }
    }
}

// Tracker positions (x, y, z) stand for array points (x, -y, -z): every hand
// must lie in the imaged volume in front of the array (y < 0), inside the
// default grid's fan (|x|, |z| <= 1.3 |y| for -700 <= y <= -100).
TEST(ArraySimulatorFiles, HandRecordsPlaceTheHandsInFrontOfTheArray)
{
    scratch_dir dir;
    const run_result r = run_simulator(dir, "-f 40 -w 500 -o hands");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<leap_frame_data_t> records = read_records(dir.file(0, "hands_leap.txt"));
    ASSERT_EQ(records.size(), 40u);
    int per_class[4] = {0, 0, 0, 0};
    auto inside_fan = [](const float (&t)[3]) {
        const float x = t[0], y = -t[1], z = -t[2];
        return y <= -100.0f && y >= -700.0f && std::fabs(x) <= -1.3f * y && std::fabs(z) <= -1.3f * y;
    };
    for (const leap_frame_data_t& rec : records) {
        ++per_class[frame_class(rec)];
        for (const leap_hand_data_t* hand : {&rec.left, &rec.right}) {
            if (hand->id == 0) continue;
            const float x = hand->palm[0], y = -hand->palm[1], z = -hand->palm[2];
            EXPECT_GE(y, -600.0f);
            EXPECT_LE(y, -150.0f);
            EXPECT_LE(std::fabs(x), -y / 3.0f);
            EXPECT_LE(std::fabs(z), -y / 3.0f);
            EXPECT_TRUE(inside_fan(hand->palm));
            EXPECT_TRUE(inside_fan(hand->wrist));
            for (const auto& tip : hand->tips) EXPECT_TRUE(inside_fan(tip));
            // Fingers point up (array +z is tracker -z), the wrist below the palm.
            EXPECT_LT(hand->tips[2][2], hand->palm[2]);
            EXPECT_GT(hand->wrist[2], hand->palm[2]);
        }
        if (frame_class(rec) == 3) {
            EXPECT_LT(rec.left.palm[0], rec.right.palm[0]);
        }
    }
    for (int c = 0; c < 4; ++c) EXPECT_EQ(per_class[c], 10) << "class " << c;
    // The hands move slowly: a few millimetres from one frame of a class to the next.
    for (std::size_t f = 5; f < records.size(); f += 4) {
        const float dy = records[f].left.palm[1] - records[f - 4].left.palm[1];
        EXPECT_GT(std::fabs(dy), 0.5f);
        EXPECT_LT(std::fabs(dy), 60.0f);
    }
}

TEST(ArraySimulatorFiles, SameSeedRepeatsTheRecordingAndAnotherSeedChangesIt)
{
    scratch_dir dir;
    const std::string common = "-f 2 -w 6000 -n 0.05 -o rec";
    const std::vector<run_result> r = run_simulator_all(dir, {common, common, common + " -r 7"});
    for (const run_result& ri : r) ASSERT_EQ(ri.status, 0) << ri.err;
    const std::string a = slurp(dir.file(0, "rec_data.raw"));
    EXPECT_EQ(a.size(), 16u + 2u * 4u * 6000u);
    EXPECT_EQ(a, slurp(dir.file(1, "rec_data.raw")));
    EXPECT_NE(a, slurp(dir.file(2, "rec_data.raw")));
    EXPECT_EQ(slurp(dir.file(0, "rec_leap.txt")), slurp(dir.file(2, "rec_leap.txt")));
}

// A motion seed gives every recording its own hand paths: the same seed the
// same bytes, another seed (or none) other records and echoes; the noise seed
// alone leaves the records alone. The drawn hands stay in the field of view.
TEST(ArraySimulatorFiles, MotionSeedDrawsTheHandsPaths)
{
    scratch_dir dir;
    const std::string common = "-f 8 -o rec";
    const std::vector<run_result> r =
        run_simulator_all(dir, {common + " -M 3", common + " -M 3", common + " -M 4", common});
    for (const run_result& ri : r) ASSERT_EQ(ri.status, 0) << ri.err;
    const std::string data = slurp(dir.file(0, "rec_data.raw"));
    const std::string leap = slurp(dir.file(0, "rec_leap.txt"));
    EXPECT_EQ(data, slurp(dir.file(1, "rec_data.raw")));
    EXPECT_EQ(leap, slurp(dir.file(1, "rec_leap.txt")));
    for (std::size_t i : {2u, 3u}) {
        const std::vector<leap_frame_data_t> a = read_records(dir.file(0, "rec_leap.txt"));
        const std::vector<leap_frame_data_t> b = read_records(dir.file(i, "rec_leap.txt"));
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t f = 0; f < a.size(); ++f) {
            SCOPED_TRACE(f);
            EXPECT_EQ(frame_class(a[f]), frame_class(b[f]));
            for (const auto slot : {&leap_frame_data_t::left, &leap_frame_data_t::right}) {
                if ((a[f].*slot).id != 0) {
                    EXPECT_NE(std::memcmp((a[f].*slot).palm, (b[f].*slot).palm, 12), 0);
                }
            }
        }
        // The frames with hands differ, those without (none) have only the noise.
        const recording ra = read_recording(dir.file(0, "rec_data.raw"));
        const recording rb = read_recording(dir.file(i, "rec_data.raw"));
        ASSERT_EQ(ra.words.size(), rb.words.size());
        const std::size_t words = ra.header.frame_words;
        for (std::size_t f = 0; f < a.size(); ++f) {
            const bool same = std::equal(ra.words.begin() + f * words, ra.words.begin() + (f + 1) * words,
                                         rb.words.begin() + f * words);
            EXPECT_EQ(same, frame_class(a[f]) == 0) << "frame " << f;
        }
    }
    // Many seeds: palms at depths 190 ... 530 mm, the hand inside the default
    // grid's fan, the left hand at -x and the right at +x, a slow motion.
    std::vector<std::string> args;
    for (int seed = 1; seed <= 24; ++seed) args.push_back("-f 64 -w 200 -n 0 -o rec -M " + std::to_string(seed));
    scratch_dir many;
    const std::vector<run_result> runs = run_simulator_all(many, args);
    auto inside_fan = [](const float (&t)[3]) {
        const float x = t[0], y = -t[1], z = -t[2];
        return y <= -100.0f && y >= -700.0f && std::fabs(x) <= -1.3f * y && std::fabs(z) <= -1.3f * y;
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(args[i]);
        ASSERT_EQ(runs[i].status, 0) << runs[i].err;
        const std::vector<leap_frame_data_t> records = read_records(many.file(i, "rec_leap.txt"));
        ASSERT_EQ(records.size(), 64u);
        for (std::size_t f = 0; f < records.size(); ++f) {
            const leap_frame_data_t& rec = records[f];
            for (const leap_hand_data_t* hand : {&rec.left, &rec.right}) {
                if (hand->id == 0) continue;
                EXPECT_GE(hand->palm[1], 190.0f - 1e-3f);
                EXPECT_LE(hand->palm[1], 530.0f + 1e-3f);
                EXPECT_TRUE(inside_fan(hand->palm));
                EXPECT_TRUE(inside_fan(hand->wrist));
                for (const auto& tip : hand->tips) EXPECT_TRUE(inside_fan(tip));
            }
            if (rec.left.id != 0) {
                EXPECT_LT(rec.left.palm[0], 0.0f);
            }
            if (rec.right.id != 0) {
                EXPECT_GT(rec.right.palm[0], 0.0f);
            }
            if (f >= 4 && frame_class(rec) == 1) {
                EXPECT_LT(std::fabs(rec.left.palm[1] - records[f - 4].left.palm[1]), 60.0f);
            }
        }
    }
}

// A varied recording (-V): the classes come in runs drawn per recording, a
// single hand is mostly on its own side and crosses the midline in a minority
// of its frames (the left staying left of the right when both are up), the
// hands stay in the field of view, and noise, gain and speaker level are drawn
// within their ranges; the same seed gives the same bytes.
TEST(ArraySimulatorFiles, VariedRecordingDrawsClassRunsCrossingHandsAndLevels)
{
    scratch_dir dir;
    const std::vector<run_result> same = run_simulator_all(
        dir, {"-f 6 -o rec -M 5 -V", "-f 6 -o rec -M 5 -V", "-f 6 -o rec -M 5", "-f 6 -o rec -M 5 -V -N -n 0.03"});
    for (const run_result& r : same) ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir.file(0, "rec_data.raw")), slurp(dir.file(1, "rec_data.raw")));
    EXPECT_EQ(slurp(dir.file(0, "rec_leap.txt")), slurp(dir.file(1, "rec_leap.txt")));
    EXPECT_NE(slurp(dir.file(0, "rec_leap.txt")), slurp(dir.file(2, "rec_leap.txt")));
    EXPECT_EQ(same[2].out.find("varied recording"), std::string::npos);
    // -N: the noise as given, the motion, gain and level as drawn.
    EXPECT_EQ(slurp(dir.file(0, "rec_leap.txt")), slurp(dir.file(3, "rec_leap.txt")));
    const std::string drawn = same[0].out.substr(same[0].out.find(", gain"));
    EXPECT_NE(same[3].out.find("varied recording: noise rms 0.0300" + drawn), std::string::npos) << same[3].out;

    constexpr int seeds = 32, frames = 120;
    std::vector<std::string> args;
    for (int seed = 1; seed <= seeds; ++seed)
        args.push_back("-f " + std::to_string(frames) + " -w 200 -n 0.03 -o rec -V -M " + std::to_string(seed));
    scratch_dir many;
    const std::vector<run_result> runs = run_simulator_all(many, args);
    auto inside_fan = [](const float (&t)[3]) {
        const float x = t[0], y = -t[1], z = -t[2];
        return y <= -100.0f && y >= -700.0f && std::fabs(x) <= -1.3f * y && std::fabs(z) <= -1.3f * y;
    };
    int crossed[2] = {0, 0};  // single left hands at +x, single right hands at -x
    int single[2] = {0, 0};
    std::set<std::vector<int>> sequences;
    std::set<std::string> levels;
    int class_frames[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(args[i]);
        ASSERT_EQ(runs[i].status, 0) << runs[i].err;
        double noise = 0, gain = 0, speaker = 0;
        const std::size_t at = runs[i].out.find("varied recording: ");
        ASSERT_NE(at, std::string::npos) << runs[i].out;
        ASSERT_EQ(std::sscanf(runs[i].out.c_str() + at, "varied recording: noise rms %lf, gain %lf, speaker level %lf",
                              &noise, &gain, &speaker),
                  3);
        EXPECT_GE(noise, 0.03 * 0.5 - 1e-4);
        EXPECT_LE(noise, 0.03 * 2.0 + 1e-4);
        EXPECT_GE(gain, 0.7 - 1e-3);
        EXPECT_LE(gain, 1.4 + 1e-3);
        EXPECT_GE(speaker, 0.7 - 1e-3);
        EXPECT_LE(speaker, 1.4 + 1e-3);
        levels.insert(runs[i].out.substr(at, runs[i].out.find('\n', at) - at));

        const std::vector<leap_frame_data_t> records = read_records(many.file(i, "rec_leap.txt"));
        ASSERT_EQ(records.size(), std::size_t(frames));
        std::vector<int> classes;
        for (const leap_frame_data_t& rec : records) classes.push_back(frame_class(rec));
        sequences.insert(classes);
        // Runs of 4 to 24 frames (the last may be cut short), each unlike the one before.
        std::size_t start = 0;
        while (start < classes.size()) {
            std::size_t end = start;
            while (end < classes.size() && classes[end] == classes[start]) ++end;
            if (end < classes.size()) {
                EXPECT_GE(end - start, 4u) << "run at frame " << start;
            }
            EXPECT_LE(end - start, 24u) << "run at frame " << start;
            start = end;
        }
        for (std::size_t f = 0; f < records.size(); ++f) {
            const leap_frame_data_t& rec = records[f];
            ++class_frames[classes[f]];
            for (const leap_hand_data_t* hand : {&rec.left, &rec.right}) {
                if (hand->id == 0) continue;
                EXPECT_GE(hand->palm[1], 190.0f - 1e-3f);
                EXPECT_LE(hand->palm[1], 530.0f + 1e-3f);
                EXPECT_TRUE(inside_fan(hand->palm));
                EXPECT_TRUE(inside_fan(hand->wrist));
                for (const auto& tip : hand->tips) EXPECT_TRUE(inside_fan(tip));
            }
            if (classes[f] == 1) {
                ++single[0];
                if (rec.left.palm[0] > 0.0f) ++crossed[0];
            }
            if (classes[f] == 2) {
                ++single[1];
                if (rec.right.palm[0] < 0.0f) ++crossed[1];
            }
            if (classes[f] == 3) {
                EXPECT_LT(rec.left.palm[0], rec.right.palm[0]) << "frame " << f;
            }
        }
    }
    EXPECT_EQ(sequences.size(), std::size_t(seeds));
    EXPECT_EQ(levels.size(), std::size_t(seeds));
    for (int c = 0; c < 4; ++c) EXPECT_GT(class_frames[c], seeds * frames / 8) << "class " << c;
    // About a tenth of a single hand's frames are across the midline: some, and a minority.
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "left" : "right");
        EXPECT_GT(crossed[side], single[side] / 50);
        EXPECT_LT(crossed[side], single[side] / 6);
    }
}

// The speaker's level scales the burst, the gain the microphones' signal and
// noise: halving the gain gives the bits of half the speaker's level and half
// the noise, and half the speaker's level those of half the direct level and
// half the reflectivity (factors of 2 round exactly).
TEST(ArraySimulatorPhysics, SpeakerLevelAndGainScaleBurstAndNoise)
{
    const mic_array mics;
    const speaker_array spk;
    const std::vector<reflector> scene = {{{30.0f, -250.0f, 10.0f}, 1.0f}};
    std::vector<reflector> half_scene = scene;
    half_scene[0].reflectivity = 0.5f;
    simulation_settings base;
    base.frame_words = 6000;
    base.noise_rms = 0.04;
    auto bits = [&](const simulation_settings& s, const std::vector<reflector>& sc) {
        array_synthesizer synth(s, mics, spk);
        std::vector<uint32_t> words(s.frame_words);
        synth.synthesize(sc, words.data());
        return words;
    };
    simulation_settings half_gain = base, half_speaker = base, half_direct = base;
    half_gain.gain = 0.5;
    half_speaker.speaker_gain = 0.5;
    half_speaker.noise_rms = 0.02;
    half_direct.direct_level = 0.075;
    half_direct.noise_rms = 0.02;
    EXPECT_EQ(bits(half_gain, scene), bits(half_speaker, scene));
    EXPECT_EQ(bits(half_speaker, scene), bits(half_direct, half_scene));
    EXPECT_NE(bits(base, scene), bits(half_gain, scene));
}

// FNV-1a of a file's bytes.
uint64_t fnv1a(const std::string& bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

// The files of default runs, as the simulator wrote them before it learnt to
// plant faults: without -D they stay exactly these.
TEST(ArraySimulatorFiles, DefaultRunsKeepTheirBytes)
{
    scratch_dir dir;
    const std::vector<run_result> r =
        run_simulator_all(dir, {"-o rec -f 4", "-o rec -f 2 -w 6000 -p 0,-300,0 -n 0.05"});
    for (const run_result& ri : r) ASSERT_EQ(ri.status, 0) << ri.err;
    EXPECT_EQ(fnv1a(slurp(dir.file(0, "rec_data.raw"))), 0x07f5b0b5fdb8f946ull);
    EXPECT_EQ(fnv1a(slurp(dir.file(0, "rec_leap.txt"))), 0x0fd04f6085ec5eb3ull);
    EXPECT_EQ(fnv1a(slurp(dir.file(1, "rec_data.raw"))), 0x9b04af83986abe9aull);
    EXPECT_EQ(fnv1a(slurp(dir.file(1, "rec_leap.txt"))), 0x2dbcf2d257b46462ull);
}

// Each microphone fault changes its own channel's bits and nothing else; the
// hand records are those of the clean run.
TEST(ArraySimulatorFaults, MicrophoneFaultsChangeOnlyTheirChannel)
{
    struct fault_case {
        const char* option;
        int channel;
        int forced_bit;  // -1: not forced
    };
    const fault_case cases[] = {
        {"-D dead:5", 5, 0}, {"-D stuck:17", 17, 1}, {"-D noisy:9:0.2", 9, -1}, {"-D gain:30:3", 30, -1}};
    const std::string common = "-o rec -f 2 -w 6000 -H 1 ";
    std::vector<std::string> args{common};
    for (const fault_case& c : cases) args.push_back(common + c.option);
    scratch_dir dir;
    const std::vector<run_result> r = run_simulator_all(dir, args);
    for (const run_result& ri : r) ASSERT_EQ(ri.status, 0) << ri.err;
    const recording clean = read_recording(dir.file(0, "rec_data.raw"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const fault_case& c = cases[i];
        SCOPED_TRACE(c.option);
        const recording faulty = read_recording(dir.file(i + 1, "rec_data.raw"));
        ASSERT_EQ(faulty.words.size(), clean.words.size());
        const uint32_t bit = 1u << c.channel;
        std::size_t changed = 0, others_changed = 0, forced = 0;
        for (std::size_t n = 0; n < clean.words.size(); ++n) {
            changed += ((faulty.words[n] ^ clean.words[n]) & bit) != 0;
            others_changed += ((faulty.words[n] ^ clean.words[n]) & ~bit) != 0;
            forced += c.forced_bit >= 0 && ((faulty.words[n] & bit) != 0) == (c.forced_bit == 1);
        }
        EXPECT_EQ(others_changed, 0u);
        EXPECT_GT(changed, clean.words.size() / 20);
        if (c.forced_bit >= 0) {
            EXPECT_EQ(forced, clean.words.size());
        }
        EXPECT_EQ(slurp(dir.file(i + 1, "rec_leap.txt")), slurp(dir.file(0, "rec_leap.txt")));
    }
}

// A tracker offset moves every recorded position by it (into the tracker's
// frame, (x, -y, -z)); a lag of two frame periods gives frame f the hands of
// frame f - 2. The PDM frames are those of the clean run.
TEST(ArraySimulatorFaults, TrackerOffsetAndLagMoveOnlyTheRecords)
{
    // 48,000 words per frame: 100 frames/s, 20 ms = 2 frames.
    const std::string common = "-o rec -f 6 -w 48000 -H 3 -n 0 ";
    scratch_dir dir;
    const std::vector<run_result> r =
        run_simulator_all(dir, {common, common + "-D offset:30,-4,2.5", common + "-D lag:20"});
    for (const run_result& ri : r) ASSERT_EQ(ri.status, 0) << ri.err;
    for (int i = 1; i <= 2; ++i)
        EXPECT_EQ(slurp(dir.file(i, "rec_data.raw")), slurp(dir.file(0, "rec_data.raw")));
    const std::vector<leap_frame_data_t> clean = read_records(dir.file(0, "rec_leap.txt"));
    const std::vector<leap_frame_data_t> offset = read_records(dir.file(1, "rec_leap.txt"));
    const std::vector<leap_frame_data_t> lagged = read_records(dir.file(2, "rec_leap.txt"));
    ASSERT_EQ(clean.size(), 6u);
    ASSERT_EQ(offset.size(), 6u);
    ASSERT_EQ(lagged.size(), 6u);
    for (std::size_t f = 0; f < clean.size(); ++f) {
        SCOPED_TRACE(f);
        for (const auto slot : {&leap_frame_data_t::left, &leap_frame_data_t::right}) {
            EXPECT_EQ((offset[f].*slot).id, (clean[f].*slot).id);
            EXPECT_NEAR((offset[f].*slot).palm[0], (clean[f].*slot).palm[0] + 30.0f, 1e-3f);
            EXPECT_NEAR((offset[f].*slot).palm[1], (clean[f].*slot).palm[1] + 4.0f, 1e-3f);
            EXPECT_NEAR((offset[f].*slot).palm[2], (clean[f].*slot).palm[2] - 2.5f, 1e-3f);
            EXPECT_NEAR((offset[f].*slot).tips[4][0], (clean[f].*slot).tips[4][0] + 30.0f, 1e-3f);
            if (f >= 2) {
                for (int axis = 0; axis < 3; ++axis)
                    EXPECT_NEAR((lagged[f].*slot).palm[axis], (clean[f - 2].*slot).palm[axis], 1e-3f);
            }
        }
        EXPECT_EQ(lagged[f].frame_id, clean[f].frame_id);
    }
    EXPECT_NE(clean[3].left.palm[1], clean[1].left.palm[1]);  // the hands do move
}

// A weak speaker scales its whole burst: without hands the recording is the
// one with a direct path of half the level; the hand records stay those of
// the clean run.
TEST(ArraySimulatorFaults, WeakSpeakerScalesDirectPathAndEchoes)
{
    const std::string common = "-o rec -f 2 -w 6000 ";
    scratch_dir dir;
    const std::vector<run_result> r = run_simulator_all(
        dir, {common + "-H 0 -D speaker:0.5", common + "-H 0 -d 0.075", common + "-H 1",
              common + "-H 1 -D speaker:0.5"});
    for (const run_result& ri : r) ASSERT_EQ(ri.status, 0) << ri.err;
    EXPECT_EQ(slurp(dir.file(0, "rec_data.raw")), slurp(dir.file(1, "rec_data.raw")));
    EXPECT_NE(slurp(dir.file(2, "rec_data.raw")), slurp(dir.file(3, "rec_data.raw")));
    EXPECT_EQ(slurp(dir.file(2, "rec_leap.txt")), slurp(dir.file(3, "rec_leap.txt")));
}

// ---- Options ----

TEST(ArraySimulatorOptions, HelpTextEndsWithStatusZero)
{
    for (const char* args : {"-h", "--help", "-f 3 --help -o example"}) {
        SCOPED_TRACE(args);
        scratch_dir dir;
        const run_result r = run_simulator(dir, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: array_simulator", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fs::exists(dir.file(0, "example_data.raw")));
    }
}

// What no option can mend is said without the hint to -h.
TEST(ArraySimulatorOptions, AMissingFolderIsNamedWithoutTheOptionsHint)
{
    scratch_dir dir;
    const run_result r = run_simulator(dir, "-o no_such_folder/a -f 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "array_simulator: cannot create no_such_folder/a_data.raw: No such file or directory\n");
}

struct refusal_case {
    const char* args;
    const char* geometry;  // contents of geometry.csv, or nullptr
    bool on_stdout;        // the geometry reader reports on standard output
    const char* message;
};

TEST(ArraySimulatorOptions, BadOptionsAreRefusedWithStatusOneAndNoFiles)
{
    const refusal_case cases[] = {
        {"-Z", nullptr, false, "unknown option -Z"},
        {"-f", nullptr, false, "-f"},
        {"-f x", nullptr, false, "-f expects a whole number"},
        {"-f -3", nullptr, false, "-f expects a whole number"},
        {"-f 2000000", nullptr, false, "-f expects a whole number"},
        {"-w 0", nullptr, false, "-w expects at least 1"},
        {"-w 99999999999", nullptr, false, "-w expects a whole number"},
        {"-s 4294967296", nullptr, false, "-s expects a whole number"},
        {"-n -0.1", nullptr, false, "-n expects a value"},
        {"-n nan", nullptr, false, "-n expects a finite number"},
        {"-d inf", nullptr, false, "-d expects a finite number"},
        {"-p 1,2", nullptr, false, "-p expects x,y,z"},
        {"-p 1,2,3,4,5", nullptr, false, "-p expects x,y,z"},
        {"-p a,-200,0", nullptr, false, "-p x expects a finite number"},
        {"-p 1,,3", nullptr, false, "-p y expects a finite number"},
        {"-H 4", nullptr, false, "-H expects a whole number"},
        {"-c 0", nullptr, false, "-c expects at least 1"},
        {"-r -1", nullptr, false, "-r expects a whole number"},
        {"-M x", nullptr, false, "-M expects a whole number"},
        {"-M 4294967296", nullptr, false, "-M expects a whole number"},
        {"-V", nullptr, false, "-V draws its recording from a motion seed"},
        {"-V -M 0", nullptr, false, "-V draws its recording from a motion seed"},
        {"-N -M 3", nullptr, false, "-N keeps a varied recording's noise at -n: give -V"},
        {"-o ''", nullptr, false, "-o expects a non-empty prefix"},
        {"-m missing.csv", nullptr, false, "cannot open geometry file missing.csv"},
        {"-m geometry.csv", "MIC;one;1.0;2.0\n", true, "stoi"},
        {"stray", nullptr, false, "unexpected argument 'stray'"},
        {"-D dead", nullptr, false, "-D expects dead:C"},
        {"-D dead:32", nullptr, false, "-D expects dead:C"},
        {"-D stuck:1.5", nullptr, false, "-D expects dead:C"},
        {"-D gain:3", nullptr, false, "-D expects dead:C"},
        {"-D gain:3:-1", nullptr, false, "-D gain expects a factor"},
        {"-D noisy:3:0", nullptr, false, "-D noisy expects a noise rms"},
        {"-D offset:1,2", nullptr, false, "-D expects dead:C"},
        {"-D lag:-5", nullptr, false, "-D expects dead:C"},
        {"-D hum:3", nullptr, false, "-D expects dead:C"},
        {"-D speaker:-1", nullptr, false, "-D speaker expects a factor"},
        {"-D speaker:0.5:1", nullptr, false, "-D expects dead:C"},
    };
    scratch_dir dir;
    std::vector<std::string> args;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].geometry) std::ofstream(dir.file(i, "geometry.csv")) << cases[i].geometry;
        args.push_back(std::string(cases[i].args) + " -o bad");
    }
    const std::vector<run_result> results = run_simulator_all(dir, args);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const refusal_case& c = cases[i];
        const run_result& r = results[i];
        SCOPED_TRACE(c.args);
        EXPECT_EQ(r.status, 1);
        const std::string& text = c.on_stdout ? r.out : r.err;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(dir.file(i, "bad_data.raw")));
    }
}

// A coordinate that is no finite number would become a delay no integer holds:
// the row is refused as echo_imager refuses it, and no recording is written.
TEST(ArraySimulatorOptions, NonFiniteGeometryIsRefusedOnItsRowWithoutFiles)
{
    scratch_dir dir;
    std::vector<std::string> args;
    for (std::size_t i = 0; i < std::size(non_finite_geometry::rows); ++i) {
        std::ofstream(dir.file(i, "geometry.csv")) << non_finite_geometry::file_with(non_finite_geometry::rows[i]);
        args.push_back("-f 1 -m geometry.csv -o bad");
    }
    const std::vector<run_result> results = run_simulator_all(dir, args);
    for (std::size_t i = 0; i < std::size(non_finite_geometry::rows); ++i) {
        const non_finite_geometry::bad_row& c = non_finite_geometry::rows[i];
        const run_result& r = results[i];
        SCOPED_TRACE(c.row);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(std::string("ERROR: geometry.csv, ") + c.message + "\n"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(dir.file(i, "bad_data.raw")));
        EXPECT_FALSE(fs::exists(dir.file(i, "bad_leap.txt")));
    }
}

// ---- Physics ----

struct arrival_case {
    const char* name;
    const char* args;         // scene options; noise off
    const char* geometry;     // geometry file contents, or nullptr for the built-in head
    int mic;
    point mic_at, speaker_at;
    point reflector;          // ignored when direct
    double reflectivity;
    bool direct;              // the direct path is the only sound
    double burst_at;          // decimated sample of the burst centre
};

// Every case has a single burst per microphone; its energy must arrive at
// burst_at + path * 192000 / 343000 samples with the amplitude of the model
// (reflectivity * 1000 / (|S-P| |P-M|), direct: level * 20 / |S-M|), as a
// 40 kHz tone.
// The parser restarts getopt's scan: every call reads its own command line
// from the start, a refusal included.
TEST(ArraySimulatorOptions, EveryParseReadsItsCommandLineFromTheStart)
{
    auto parse = [](std::vector<std::string> words) {
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        return parse_simulator_options(int(words.size()), argv.data());
    };
    for (int call = 0; call < 3; ++call) {
        const simulator_options o = parse({"array_simulator", "-o", "x", "-f", "3", "-p", "1,-200,3"});
        EXPECT_EQ(o.prefix, "x");
        EXPECT_EQ(o.frames, 3u);
        ASSERT_EQ(o.points.size(), 1u);
        EXPECT_EQ(o.points[0].position.y, -200.0f);
        testing::internal::CaptureStderr();
        EXPECT_THROW(parse({"array_simulator", "-w", "0"}), fatal_exit);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("-w expects at least 1 word per frame"),
                  std::string::npos);
    }
}

TEST(ArraySimulatorPhysics, BurstArrivesAfterItsPathWithTheModelAmplitude)
{
    const arrival_case cases[] = {
        {"on axis, centre mic, default lead", "-d 0 -p 0,-200,0,12", nullptr, 8, builtin_mic(8),
         builtin_speaker, {0, -200, 0}, 12, false, 170 - 9.5},
        {"off axis, corner mic, late window", "-l 0 -d 0 -s 300 -p 80,-300,-60,20", nullptr, 0,
         builtin_mic(0), builtin_speaker, {80, -300, -60}, 20, false, 300},
        {"high left, column mic, early window, lead 4", "-l 4 -d 0 -s 100 -p -100,-250,120,15", nullptr, 31,
         builtin_mic(31), builtin_speaker, {-100, -250, 120}, 15, false, 166},
        {"direct path only", "-l 0 -H 0 -d 0.3", nullptr, 20, builtin_mic(20), builtin_speaker, {},
         0, true, 170},
        {"geometry file moves mic 0 and the speaker", "-l 0 -d 0 -p 40,-220,30,12 -m geometry.csv",
         "x;number;x;z\nMIC;1;-30.4;30.4\nSP;1;5;-2;-10\n", 0, {-30.4, 0.0, 30.4},
         {5.0, -2.0, -10.0}, {40, -220, 30}, 12, false, 170},
    };
    const double burst_samples = 6.0 * 192000.0 / 40000.0;  // default 6 cycles
    const uint32_t frame_words = 30000;

    scratch_dir dir;
    std::vector<std::string> args;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].geometry) std::ofstream(dir.file(i, "geometry.csv")) << cases[i].geometry;
        args.push_back(std::string(cases[i].args) + " -n 0 -f 1 -w " +
                       std::to_string(frame_words) + " -o phys");
    }
    const std::vector<run_result> results = run_simulator_all(dir, args);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const arrival_case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(results[i].status, 0) << results[i].err << results[i].out;
        const recording rec = read_recording(dir.file(i, "phys_data.raw"));
        ASSERT_EQ(rec.words.size(), frame_words);

        double path, amplitude;
        if (c.direct) {
            path = distance(c.speaker_at, c.mic_at);
            amplitude = 0.3 * 20.0 / path;
        } else {
            const double tx = distance(c.speaker_at, c.reflector);
            const double rx = distance(c.reflector, c.mic_at);
            path = tx + rx;
            amplitude = c.reflectivity * 1000.0 / (tx * rx);
        }
        const double expected_time = c.burst_at + path * samples_per_mm;

        const std::vector<double> y = cic_channel(rec.words.data(), rec.words.size(), c.mic);
        const burst_estimate b = find_burst(y, burst_samples);
        EXPECT_NEAR(b.time, expected_time, 0.5) << "path " << path << " mm";
        EXPECT_NEAR(b.amplitude, amplitude * cic_droop_40k(), 0.05 * amplitude);

        const int from = int(b.time - burst_samples / 2), to = int(b.time + burst_samples / 2);
        const double p40 = tone_power(y, from, to, 40000.0);
        EXPECT_GT(p40, 100.0 * tone_power(y, from, to, 20000.0));
        EXPECT_GT(p40, 100.0 * tone_power(y, from, to, 60000.0));
    }
}

// White noise of rms sigma per PDM word leaves the decimator with rms
// sigma * sqrt(sum of the squared CIC kernel) / 25^4.
TEST(ArraySimulatorPhysics, NoiseLevelSetsTheBackground)
{
    // The CIC kernel: four boxcars of 25 words convolved.
    std::vector<double> kernel(1, 1.0);
    for (int stage = 0; stage < 4; ++stage) {
        std::vector<double> next(kernel.size() + 24, 0.0);
        for (std::size_t i = 0; i < kernel.size(); ++i)
            for (int j = 0; j < 25; ++j) next[i + j] += kernel[i];
        kernel = next;
    }
    double sum_sq = 0.0;
    for (double h : kernel) sum_sq += h * h;

    const double sigmas[] = {0.05, 0.2};
    scratch_dir dir;
    std::vector<std::string> args;
    for (double sigma : sigmas)
        args.push_back("-H 0 -d 0 -f 1 -w 50000 -o noise -n " + std::to_string(sigma));
    const std::vector<run_result> results = run_simulator_all(dir, args);
    for (std::size_t i = 0; i < std::size(sigmas); ++i) {
        SCOPED_TRACE(sigmas[i]);
        ASSERT_EQ(results[i].status, 0) << results[i].err;
        const recording rec = read_recording(dir.file(i, "noise_data.raw"));
        const double expected = sigmas[i] * std::sqrt(sum_sq) / cic_gain;
        for (int mic : {3, 27}) {
            const std::vector<double> y = cic_channel(rec.words.data(), rec.words.size(), mic);
            double e = 0.0;
            int n = 0;
            for (std::size_t j = 10; j < y.size(); ++j, ++n) e += y[j] * y[j];
            EXPECT_NEAR(std::sqrt(e / n), expected, 0.1 * expected) << "mic " << mic;
        }
    }
}
