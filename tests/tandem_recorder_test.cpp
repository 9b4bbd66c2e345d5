// tandem_recorder run as a user runs it: its command line, and captures from
// the simulator playing the array inside a private network namespace.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "private_network.h"
#include "test_support.h"

using test_support::count_of;
using test_support::read_text;
using test_support::run_command;
using test_support::temp_dir;

namespace {

// Both paths are built in as macros. They are put in single quotes in the scripts below, so they
// must not contain one.
const std::string recorder = TANDEM_RECORDER_PATH;
const std::string simulator = ARRAY_SIMULATOR_PATH;

// A recorded file as the tests see it: a header of four 32-bit words, then frames back to back. In
// the captures below header[1] is the words per frame, header[2] the frames announced and
// header[3] the simulator's -s value. bytes is the full file size, so an incomplete last frame can
// be detected although frames omits it.
struct recording {
    uint32_t header[4] = {0, 0, 0, 0};
    std::vector<std::string> frames;
    std::size_t bytes = 0;
};

// frame_bytes is four times the words per frame and must not be 0, or the loop would never
// advance.
recording read_recording(const std::string& path, uint32_t frame_bytes)
{
    recording r;
    const std::string all = read_text(path);
    r.bytes = all.size();
    // An empty or cut-off file keeps a zero header and no frames, so callers see a failed
    // expectation instead of a read past the end.
    if (all.size() < 16) return r;
    std::memcpy(r.header, all.data(), 16);
    for (std::size_t at = 16; at + frame_bytes <= all.size(); at += frame_bytes) r.frames.push_back(all.substr(at, frame_bytes));
    return r;
}

// Index of `frame` among the scene's frames, -1 when it is none of them.
int scene_index(const recording& scene, const std::string& frame)
{
    // Compares whole frames and returns the first match. Order checks built on it need a scene
    // whose frames differ from one another.
    for (std::size_t i = 0; i < scene.frames.size(); ++i)
        if (scene.frames[i] == frame) return int(i);
    return -1;
}

// Starts the recorder with `args` in the background (output in rec.out,
// rec.err) and waits until it has joined the group.
std::string start_recorder(const std::string& args)
{
    // Returns shell text, not a result. It leaves the process id in R for the later wait and kill,
    // and each use overwrites rec.out, rec.err and R. Waiting for the join matters because
    // multicast datagrams sent earlier would be lost. A failed start is only echoed, and the
    // script goes on.
    return "'" + recorder + "' " + args + " >rec.out 2>rec.err &\nR=$!\n"
           "wait_for rec.err 'Socket set to join multicast group' || echo 'recorder did not start'\nsleep 0.3\n";
}

// The closing "Totals:" line's figures by name.
std::map<std::string, long long> totals_of(const std::string& out)
{
    std::map<std::string, long long> figures;
    const std::size_t at = out.rfind("Totals: ");
    if (at == std::string::npos) return figures;
    std::istringstream line(out.substr(at + 8, out.find('\r', at) - at - 8));
    for (std::string field; line >> field;) {
        const std::size_t eq = field.find('=');
        if (eq != std::string::npos) figures[field.substr(0, eq)] = std::stoll(field.substr(eq + 1));
    }
    return figures;
}

}  // namespace

TEST(TandemRecorderCli, HelpTextAndRefusedOptions)
{
    const std::string help =
        "Usage: " + recorder + " -c count [-o FileName] [-g MCGroup] [-p MCPort]\n"
        "  -c count          - number od chirps to capture\n"
        "  -o FileNamePrefix - Use Filename (default 'mic.raw')\n"
        "  -g MCGroup        - MultiCast Group, default is 239.0.0.1\n"
        "  -p MCPort         - MultiCast Port, default is 6001\n"
        "  -l \t\t\t\t- Capture from leap\n"
        "  -h                - This Help\n"
        "\n\n Exaple:\n"
        "\t tandem_recorder -c 1000 -o array -l                               -captures 1000 samples of none stores leap data and output filename prefix is array\n"
        "\t tandem_recorder -c 1000 -c 1000 -c 1000 -c 1000 -o array -l       -captures 1000 samples of each type, stores also leap data and output filename prefix is array\n"
        "\t tandem_recorder -c 0 -c 20000 -o array -l                         -captures 20000 samples of type 'left', stores also leap data and output filename prefix is array\n";
    temp_dir dir;
    const std::string in_dir = "cd '" + dir.path().string() + "' && '" + recorder + "' ";
    const auto shown = run_command(in_dir + "-h 2>/dev/null");
    EXPECT_EQ(shown.status, 255);
    EXPECT_EQ(shown.output, help);

    struct row {
        std::string args;
        int status;
        std::string says;
    };
    const row rows[] = {
        {"", 255, "Usage: "},
        {"-o x", 255, "Usage: "},
        {"-c", 255, "Usage: "},
        {"-c 1 -q", 255, "Usage: "},
        {"--bg -h", 255, "Usage: "},
        {"-c 1 -o " + std::string(247, 'p'), 1, "File name prefix is longer than 246 characters"},
        {"-c 1 -g 239.0000000000000000000000000000000000000000000000.1", 1,
         "MultiCast Group text is longer than 49 characters"},
        {"-c 1 -o no/such/folder/rec", 1, "Error opening files for writing"},
        {"-c 1 -p 6001x", 1, "MultiCast Port must be a number from 1 to 65535, not '6001x'"},
        {"-c 1 -p 65536", 1, "MultiCast Port must be a number from 1 to 65535"},
        {"-c 1 -p 0", 1, "MultiCast Port must be a number from 1 to 65535"},
        {"-c 3000000000", 1, "Count 3000000000 is out of range (-2147483648 to 2147483647)"},
        {"-c 1 -c -2147483649", 1, "Count -2147483649 is out of range"},
        {"-c 2147483647 -c 1", 1, "The counts add up to more than 2147483647 frames, more than a recording can hold"},
    };
    for (const row& r : rows) {
        const auto run = run_command(in_dir + r.args);
        EXPECT_EQ(run.status, r.status) << r.args << "\n" << run.output;
        EXPECT_NE(run.output.find(r.says), std::string::npos) << r.args << "\n" << run.output;
    }
    // A prefix of 246 characters and a group of 49 are used as they are (the
    // run then ends at the hand-tracking check, before any socket is opened).
    const std::string group = "239.00000000000000000000000000000000000000000.0.1";
    ASSERT_EQ(group.size(), 49u);
    // No service at its own socket path: one at the default path (another test's) would let it start.
    const auto longest = run_command("cd '" + dir.path().string() + "' && HAND_TRACKING_SOCKET=./nobody.sock '" +
                                     recorder + "' -c 1 -l -o " + std::string(246, 'p') + " -g " + group);
    EXPECT_NE(longest.output.find("File name prefix: " + std::string(246, 'p')), std::string::npos) << longest.output;
    EXPECT_NE(longest.output.find("MultiCast Group: " + group), std::string::npos) << longest.output;
    EXPECT_EQ(longest.status, 1);
}

// Frames out of order (shuffled), recorded byte for byte; echo_imager images
// the capture exactly as it images the same frames of the scene's file.
TEST(TandemRecorderCapture, RecordsTheSentFramesAndImagesAsTheFile)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    // The file run and the live run share these options, so both produce the same four frames of
    // 12000 words, 48000 bytes each.
    const std::string scene = " -f 4 -w 12000 -s 40 ";
    // The order matters: the scene file first, then the recorder, then the sender. The sender
    // repeats the scene until it is killed, so a recorder that joins late still gets three frames.
    // The echo of $? must directly follow wait $R, or it would report another command.
    const auto run = private_network::run(
        "'" + simulator + "' -o scene" + scene + ">/dev/null || echo 'scene failed'\n" +
            start_recorder("-c 3 -o rec") + "'" + simulator + "' -g 239.0.0.1" + scene +
            "-k 0 -R 100 -S -b 1000 >sim.out 2>&1 &\nS=$!\nwait $R\necho \"recorder status $?\"\nkill $S\nwait $S\n",
        dir.path().string());
    const std::string rec_out = read_text(dir.file("rec.out"));
    ASSERT_NE(run.output.find("recorder status 0"), std::string::npos) << run.output << rec_out;

    const recording sent = read_recording(dir.file("scene_data.raw"), 48000);
    ASSERT_EQ(sent.frames.size(), 4u);
    const recording got = read_recording(dir.file("rec_data.raw"), 48000);
    // 16 + 3 * 48000 = 144016 bytes: the header and three whole frames, nothing after them.
    EXPECT_EQ(got.bytes, 16u + 3 * 48000u);
    EXPECT_EQ(got.header[0], 4u);
    EXPECT_EQ(got.header[1], 12000u);
    EXPECT_EQ(got.header[2], 3u);
    EXPECT_EQ(got.header[3], 40u);
    ASSERT_EQ(got.frames.size(), 3u);
    // The capture may begin anywhere in the repeating scene, so the order is checked relative to
    // its first frame, modulo 4. Starting at 2, the expected indices are 2, 3, 0.
    const int first = scene_index(sent, got.frames[0]);
    ASSERT_GE(first, 0) << "the first recorded frame is none of the scene's";
    for (int k = 1; k < 3; ++k) EXPECT_EQ(scene_index(sent, got.frames[std::size_t(k)]), (first + k) % 4) << k;
    EXPECT_GE(count_of(rec_out, "Completed 1 measurements, (n,l,r,b) : "), 3) << rec_out;
    EXPECT_NE(rec_out.find("Finished with 0 frames skipped\r\n"), std::string::npos) << rec_out;

    // The same frames written by the simulator's file mode, imaged beside the capture.
    std::string expected = read_text(dir.file("rec_data.raw")).substr(0, 16);
    for (const std::string& frame : got.frames) {
        const int k = scene_index(sent, frame);
        ASSERT_GE(k, 0);
        expected += sent.frames[std::size_t(k)];
    }
    // Separate folders keep the two dataset outputs apart, while the same input name lets one
    // command serve both.
    temp_dir from_file, from_capture;
    test_support::write_text(from_file.file("scene_data.raw"), expected);
    test_support::write_text(from_capture.file("scene_data.raw"), read_text(dir.file("rec_data.raw")));
    for (const temp_dir* d : {&from_file, &from_capture}) {
        const auto imaged = run_command("cd '" + d->path().string() + "' && '" ECHO_IMAGER_PATH "' -i scene -t 1 -g '" + test_support::source_path("config/grid_default.txt") + "'");
        ASSERT_EQ(imaged.status, 0) << imaged.output;
    }
    for (int k = 0; k < 3; ++k)
        for (const std::string name : {"dataset/data", "dataset/logc_data"}) {
            const std::string file = name + std::to_string(k) + ".raw";
            const std::string a = read_text(from_file.file(file)), b = read_text(from_capture.file(file));
            // Two empty results would compare equal, so emptiness is ruled out first.
            EXPECT_FALSE(a.empty()) << file;
            // Compared as a boolean, so a failure does not print the binary contents.
            EXPECT_TRUE(a == b) << file << " differs";
        }
}

// One stream with a lost, a repeated, a reordered and a malformed frame,
// ended with Ctrl-C after the traffic stopped.
TEST(TandemRecorderCapture, LostRepeatedReorderedAndMalformedDatagrams)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    const std::string scene = " -f 8 -w 4000 -n 0.1 ";
    // No repeat option here: the simulator sends its eight frames in the foreground and ends, and
    // the interrupt follows half a second later. wait_exit checks the one-second limit; the
    // separate wait then collects the status.
    const auto run = private_network::run(
        "'" + simulator + "' -o scene" + scene + ">/dev/null\n" + start_recorder("-c 100 -c 1 -c 2 -c 3 -c 4 -o rec") + "'" +
            simulator + "' -g 239.0.0.1" + scene +
            "-R 25 -b 1000 -x lose:3:5 -x dup:4:2 -x reverse:5 -x junk:6 >sim.out 2>&1\n"
            "sleep 0.5\nkill -INT $R\nwait_exit $R 1 || echo 'no end within a second'\n"
            "wait $R\necho \"recorder status $?\"\n",
        dir.path().string());
    const std::string out = read_text(dir.file("rec.out"));
    EXPECT_NE(run.output.find("recorder status 0"), std::string::npos) << run.output << out;
    EXPECT_EQ(run.output.find("no end within a second"), std::string::npos) << run.output;
    EXPECT_NE(out.find("\nCTRL-C pressed, terminating ...\n"), std::string::npos) << out;
    // Frame 0 lost the datagram that sized the ring, frame 3 lost one.
    EXPECT_NE(out.find("Error in capture of gid 1 to 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Error in capture of gid 4 to 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Frame completed gid 5 to 2 errors: 1\n"), std::string::npos) << out;
    // Two frames are missing from the file, 0 and 3, but the summary counts one as skipped.
    EXPECT_NE(out.find("Capture process terminated\nFinished with 1 frames skipped\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Dropped 5 malformed and 1 repeated datagrams\r\n"), std::string::npos) << out;

    const recording sent = read_recording(dir.file("scene_data.raw"), 16000);
    const recording got = read_recording(dir.file("rec_data.raw"), 16000);
    // The frames written, though 107 were requested (a fifth -c replaces the fourth).
    EXPECT_EQ(got.header[2], 6u);
    // 107 is 100 + 1 + 2 + 4: the fifth -c takes the place of the 3.
    EXPECT_NE(out.find("Capturing data:\nnumber of data requested  : 107 samples\nWriting to file rec_data.raw\r\n"),
              std::string::npos) << out;
    // The incomplete frames 0 and 3 are left out without a gap, so 2 is followed directly by 4.
    // Frames 4, 5 and 6, with their repeated, reversed and junk datagrams, are kept.
    const int expected[] = {1, 2, 4, 5, 6, 7};
    // Has to be an ASSERT: the loop below indexes expected by the number of frames read.
    ASSERT_EQ(got.frames.size(), std::size(expected));
    EXPECT_EQ(got.bytes, 16u + 6 * 16000u);  // complete up to the last kept frame
    for (std::size_t k = 0; k < got.frames.size(); ++k)
        EXPECT_EQ(scene_index(sent, got.frames[k]), expected[k]) << "recorded frame " << k;
}

// Ctrl-C before the first datagram ends the run at once with an empty file;
// with -c 0 -c 1 the first frame taken writes the header though it is not
// kept, and the header announces no frame.
TEST(TandemRecorderCapture, CtrlCBeforeTheFirstDatagramAndHeaderOfAFrameNotKept)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    // Two recorder runs share one script. The first output is renamed before the second start,
    // which would overwrite rec.out. The second run asks for none of the first type, so the three
    // frames sent cannot complete it and it needs the interrupt to end.
    const auto run = private_network::run(
        start_recorder("-c 5 -o idle") + "kill -INT $R\nwait_exit $R 1 || echo 'no end within a second'\n"
            "wait $R\necho \"idle status $?\"\nmv rec.out idle.out\n" +
            start_recorder("-c 0 -c 1 -o left") + "'" + simulator + "' -g 239.0.0.1 -f 3 -w 2000 -s 77 >/dev/null\n"
            "sleep 0.3\nkill -INT $R\nwait $R\necho \"left status $?\"\n",
        dir.path().string());
    EXPECT_NE(run.output.find("idle status 0"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("no end within a second"), std::string::npos) << run.output;
    const std::string idle = read_text(dir.file("idle.out"));
    EXPECT_NE(idle.find("Capture process terminated\nFinished with 0 frames skipped\r\n"), std::string::npos) << idle;
    // The header is not written at start-up; it waits for the first frame, so an idle run leaves
    // the file empty.
    EXPECT_EQ(read_text(dir.file("idle_data.raw")).size(), 0u);

    EXPECT_NE(run.output.find("left status 0"), std::string::npos) << run.output;
    const recording left = read_recording(dir.file("left_data.raw"), 8000);
    // Just the header: its word count and -s value come from a received frame, although that frame
    // was not stored.
    EXPECT_EQ(left.bytes, 16u);
    EXPECT_EQ(left.header[0], 4u);
    EXPECT_EQ(left.header[1], 2000u);
    EXPECT_EQ(left.header[2], 0u);  // no frame was kept
    EXPECT_EQ(left.header[3], 77u);
}

// A start that records nothing (Ctrl-C while nothing is sent, which is said
// after 2 s) leaves an earlier pair of the same prefix as it was; a capture
// that records replaces it, and without -l the earlier record file goes with
// it rather than stand beside the new data.
TEST(TandemRecorderCapture, AnEarlierPairIsReplacedOnlyByACaptureThatRecords)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    test_support::write_text(dir.file("rec_data.raw"), std::string(100000, 'd'));
    test_support::write_text(dir.file("rec_leap.txt"), "an earlier record\n");
    const auto run = private_network::run(
        start_recorder("-c 2 -o rec") +
            "wait_for rec.out 'no datagram from' || echo 'no warning'\nkill -INT $R\nwait $R\necho \"idle status $?\"\n"
            "cp rec_data.raw idle_data.copy\ncp rec_leap.txt idle_leap.copy\nmv rec.out idle.out\n" +
            start_recorder("-c 2 -o rec") + "'" + simulator + "' -g 239.0.0.1 -f 3 -w 2000 -s 9 >/dev/null\n"
            "wait_exit $R 5 || kill -INT $R\nwait $R\necho \"capture status $?\"\n",
        dir.path().string());
    EXPECT_NE(run.output.find("idle status 0"), std::string::npos) << run.output;
    const std::string idle = read_text(dir.file("idle.out"));
    EXPECT_EQ(count_of(idle, "WARNING: no datagram from 239.0.0.1:6001 for 2 s, waiting\n"), 1) << idle;
    EXPECT_EQ(read_text(dir.file("idle_data.copy")), std::string(100000, 'd'));
    EXPECT_EQ(read_text(dir.file("idle_leap.copy")), "an earlier record\n");

    EXPECT_NE(run.output.find("capture status 0"), std::string::npos) << run.output;
    const std::string out = read_text(dir.file("rec.out"));
    EXPECT_NE(out.find("Removed rec_leap.txt: it belonged to the recording this capture replaces\n"),
              std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("rec_leap.txt")));
    const recording got = read_recording(dir.file("rec_data.raw"), 8000);
    EXPECT_EQ(got.bytes, 16u + 2 * 8000u);
    EXPECT_EQ(got.header[2], 2u);
    // At the end of a capture too, every completed frame is in one count.
    auto t = totals_of(out);
    EXPECT_EQ(t["completed"], count_of(out, "Frame completed gid ")) << out;
    EXPECT_EQ(t["written"] + t["dropped_full"] + t["not_kept_tracking"] + t["not_kept_quota"] + t["unwritten_at_stop"],
              t["completed"])
        << out;
}

// Output files named through a symbolic link: followed only to a FIFO or a
// character device (/dev/full in WriteErrorEndsWithStatusOne), never to a
// file, which stays as it was; nothing is created where a dangling link points.
TEST(TandemRecorderCapture, RefusesSymbolicLinksToFiles)
{
    temp_dir dir;
    test_support::write_text(dir.file("victim.txt"), "not the recorder's");
    struct row {
        const char* prepare;
        const char* args;
        const char* says;
    };
    const row rows[] = {
        {"ln -s victim.txt data_data.raw", "-c 1 -o data",
         "ERROR: data_data.raw is a symbolic link to a file, which the recorder does not follow"},
        {"ln -s victim.txt leap_leap.txt", "-c 1 -o leap -l",
         "ERROR: leap_leap.txt is a symbolic link to a file, which the recorder does not follow"},
        {"ln -s nowhere.txt dangling_data.raw", "-c 1 -o dangling",
         "ERROR: dangling_data.raw is a symbolic link that cannot be opened: No such file or directory"},
        {"mkdir folder_data.raw", "-c 1 -o folder", "ERROR: folder_data.raw: Is a directory"},
    };
    for (const row& r : rows) {
        const auto result = run_command("cd '" + dir.path().string() + "' && " + r.prepare + " && '" + recorder +
                                        "' " + r.args + " 2>&1");
        EXPECT_EQ(result.status, 1) << r.args << "\n" << result.output;
        EXPECT_NE(result.output.find(r.says), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("Error opening files for writing\n"), std::string::npos) << result.output;
    }
    EXPECT_EQ(read_text(dir.file("victim.txt")), "not the recorder's");
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere.txt")));
}

// Ctrl-C while the data file, a FIFO, waits for its reader ends the start
// as one that records nothing: status 0, no error.
TEST(TandemRecorderCapture, CtrlCWhileAFifoWaitsForItsReader)
{
    temp_dir dir;
    const auto r = run_command("cd '" + dir.path().string() + "' && mkfifo wait_data.raw && { '" + recorder +
                               "' -c 1 -o wait >rec.out 2>&1 & R=$!; n=0; until grep -q 'Writing to file' rec.out; do n=$((n+1)); "
                               "[ $n -gt 600 ] && break; sleep 0.05; done; sleep 0.3; kill -INT $R; wait $R; "
                               "echo \"status $?\"; cat rec.out; }");
    EXPECT_NE(r.output.find("status 0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("CTRL-C pressed, terminating ...\nCapture process terminated\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Error opening"), std::string::npos) << r.output;
}

// A recording that cannot be written ends the capture with status 1.
TEST(TandemRecorderCapture, WriteErrorEndsWithStatusOne)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    // The link has the name the recorder will open, prefix plus _data.raw, so it must exist before
    // the start. Writes to /dev/full fail with ENOSPC. The recorder has to end by itself here;
    // nothing interrupts it, and the sender runs on until killed.
    const auto run = private_network::run(
        "ln -s /dev/full full_data.raw\n" + start_recorder("-c 3 -o full") + "'" + simulator +
            "' -g 239.0.0.1 -f 2 -w 2000 -k 0 >/dev/null &\nS=$!\nwait $R\necho \"recorder status $?\"\n"
            "kill $S\nwait $S\n",
        dir.path().string());
    const std::string err = read_text(dir.file("rec.err"));
    EXPECT_NE(run.output.find("recorder status 1"), std::string::npos) << run.output << read_text(dir.file("rec.out"));
    EXPECT_NE(err.find("ERROR: cannot write full_data.raw: No space left on device"), std::string::npos) << err;
}

// Datagrams that cannot size the ring (too short, another packet type
// announcing another length, a frame that is empty, not whole words or too
// large) are skipped with a counted warning; the array's frames after them
// are recorded.
TEST(TandemRecorderCapture, SkipsDatagramsThatCannotSizeTheRing)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    // One datagram to send and the part of the warning that depends on it. The expression sits
    // inside a single-quoted shell argument, so it may use double quotes only.
    struct row {
        const char* datagram;  // Python bytes expression
        const char* says;
    };
    // The pack format gives ten little-endian 32-bit words, the 40-byte header; 64 more bytes make
    // 104. The second word is the packet type, and the third times the fourth is the announced
    // frame length: 4 * 100 = 400, 3 * 7 = 21. The last two rows both multiply to 2^32, which
    // would wrap to 0 in 32-bit arithmetic and look like an empty frame.
    const row rows[] = {
        {"bytes(3)", "(3 bytes): shorter than its 40-byte header\n"},
        {"struct.pack(\"<10I\", 1, 5, 4, 100, 0, 0, 0, 0, 0, 0)", "(40 bytes): is not frame data (400 bytes)"},
        {"struct.pack(\"<10I\", 1, 2, 0, 5, 0, 0, 0, 0, 0, 0) + bytes(64)", "(104 bytes): announces an empty frame"},
        {"struct.pack(\"<10I\", 1, 2, 3, 7, 0, 0, 0, 0, 0, 0) + bytes(64)",
         "(104 bytes): announces a frame that is not whole 4-byte words (21 bytes)"},
        {"struct.pack(\"<10I\", 1, 2, 4, 0x40000000, 0, 0, 0, 0, 0, 0) + bytes(64)",
         "(104 bytes): announces a frame over 64 MiB (4294967296 bytes)"},
        {"struct.pack(\"<10I\", 1, 2, 0x10000, 0x10000, 0, 0, 0, 0, 0, 0) + bytes(64)",
         "(104 bytes): announces a frame over 64 MiB (4294967296 bytes)"},
    };
    // Sends to the recorder's default group and port, since start_recorder is given neither -g nor
    // -p in this test.
    std::string send = "python3 -c 'import socket, struct, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)";
    for (const row& r : rows)
        send += std::string("; s.sendto(") + r.datagram + ", (\"239.0.0.1\", 6001)); time.sleep(0.01)";
    send += "'\n";
    // Python runs in the foreground, so the bad datagrams have been sent before the simulator
    // starts. If the recorder has not finished after 10 seconds it is interrupted, which lets the
    // script end; the frame count below then shows the failure.
    const auto run = private_network::run(
        start_recorder("-c 2 -o rec") + send + "'" + simulator + "' -g 239.0.0.1 -f 2 -w 2000 -k 0 >/dev/null &\n"
            "S=$!\nwait_exit $R 10 || kill -INT $R\nwait $R\necho \"recorder status $?\"\nkill $S\nwait $S\n",
        dir.path().string());
    const std::string out = read_text(dir.file("rec.out"));
    EXPECT_NE(run.output.find("recorder status 0"), std::string::npos) << run.output << out;
    // The recorder numbers skipped datagrams from 1 in order of arrival, which is row i + 1.
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_NE(out.find("WARNING: skipped datagram " + std::to_string(i + 1) + " before the first frame " +
                           rows[i].says),
                  std::string::npos)
            << rows[i].says << "\n" << out;
    EXPECT_NE(out.find(" datagrams_before_first=6\r\n"), std::string::npos) << out;
    const recording got = read_recording(dir.file("rec_data.raw"), 8000);
    // Two frames of 2000 words, 8000 bytes each. The skipped datagrams must have left no trace in
    // the file or in the ring size.
    EXPECT_EQ(got.bytes, 16u + 2 * 8000u);
    EXPECT_EQ(got.header[1], 2000u);
    EXPECT_EQ(got.header[2], 2u);
}

// -c -1 captures until Ctrl-C; the header then announces the frames written,
// and echo_imager images every one of them.
TEST(TandemRecorderCapture, CaptureUntilCtrlCAnnouncesTheFramesWritten)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    // The simulator ends after its six frames, and the pause lets the last of them be written
    // before the interrupt.
    const auto run = private_network::run(
        start_recorder("-c -1 -o rec") + "'" + simulator + "' -g 239.0.0.1 -f 6 -w 12000 -s 40 -R 50 >/dev/null\n"
            "sleep 0.3\nkill -INT $R\nwait_exit $R 1 || echo 'no end within a second'\nwait $R\n"
            "echo \"recorder status $?\"\n",
        dir.path().string());
    const std::string out = read_text(dir.file("rec.out"));
    EXPECT_NE(run.output.find("recorder status 0"), std::string::npos) << run.output << out;
    EXPECT_EQ(run.output.find("no end within a second"), std::string::npos) << run.output;
    const recording got = read_recording(dir.file("rec_data.raw"), 48000);
    // Does not insist on all six, but needs enough frames to make the checks on the count
    // meaningful.
    ASSERT_GE(got.frames.size(), 4u) << out;
    // An interrupt must not leave part of a frame at the end of the file.
    EXPECT_EQ(got.bytes, 16 + got.frames.size() * 48000);
    // The total is unknown when the capture starts with -1, so the number in the header has to
    // match what was finally written.
    EXPECT_EQ(got.header[2], got.frames.size());
    EXPECT_NE(out.find("Totals: written=" + std::to_string(got.frames.size()) + " skipped=0 "), std::string::npos) << out;
    const auto imaged = run_command("cd '" + dir.path().string() + "' && '" ECHO_IMAGER_PATH "' -i rec -t 1 -g '" +
                                    test_support::source_path("config/grid_default.txt") + "'");
    ASSERT_EQ(imaged.status, 0) << imaged.output;
    const std::string n = std::to_string(got.frames.size());
    // The imager takes its total from the recording, so both numbers must equal the frames found
    // in the file.
    EXPECT_NE(imaged.output.find(n + " / " + n + " data sets processed"), std::string::npos) << imaged.output;
}

// A frame longer than echo_imager reads is recorded, with a warning.
TEST(TandemRecorderCapture, WarnsOfFramesLongerThanTheImagerReads)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    // 51725 words is one more than the stated limit of 51724. The frame is still recorded and the
    // run ends with status 0.
    const auto run = private_network::run(
        start_recorder("-c 1 -o rec") + "'" + simulator + "' -g 239.0.0.1 -f 3 -w 51725 -n 0 >/dev/null\n"
            "wait_exit $R 5 || kill -INT $R\nwait $R\necho \"recorder status $?\"\n",
        dir.path().string());
    const std::string out = read_text(dir.file("rec.out"));
    EXPECT_NE(run.output.find("recorder status 0"), std::string::npos) << run.output << out;
    // Expected exactly once, since the warning concerns the frame length and not a single frame.
    EXPECT_EQ(count_of(out, "WARNING: frames of 51725 words are longer than echo_imager reads (at most 51724 words)\n"), 1)
        << out;
}

// The data file a FIFO: while its reader does not read, Ctrl-C still ends the
// run within a second; a reader that goes away is a write error (status 1
// with a message), not a death by SIGPIPE. A reader that pauses makes the
// ring fill: the frames dropped then are counted and reported.
TEST(TandemRecorderCapture, DataFileOnAPipe)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    // Started once and left sending through all three recorder runs. S is stored at once, because
    // $! changes with the next background command.
    const std::string sim = "'" + simulator + "' -g 239.0.0.1 -f 4 -w 51700 -n 0 -k 0 -R 200 >/dev/null 2>&1 &\nS=$!\n";
    // The pipes carry the names the recorder opens for the prefixes stuck, gone and slow. Opening
    // a FIFO blocks until the other end is open too, so a reader is put in the background before
    // each recorder. Outputs are renamed between runs, as each start overwrites them.
    const auto run = private_network::run(
        "mkfifo stuck_data.raw gone_data.raw slow_data.raw\n" + sim +
            // The reader opens the pipe and never reads.
            "sleep 30 <stuck_data.raw & H=$!\n" + start_recorder("-c -1 -o stuck") +
            "sleep 1\nkill -INT $R\nwait_exit $R 1 || echo 'stuck: no end within a second'\nwait $R\n"
            "echo \"stuck status $?\"\nkill $H\nmv rec.out stuck.out\n"
            // The reader takes a frame and leaves.
            "head -c 300000 gone_data.raw >/dev/null &\n" + start_recorder("-c -1 -o gone") +
            "wait_exit $R 10 || kill -INT $R\nwait $R\necho \"gone status $?\"\nmv rec.err gone.err\n"
            // The reader pauses for 3 s, then reads everything.
            "(sleep 3; cat >slow_copy.raw) <slow_data.raw &\nC=$!\n" + start_recorder("-c 1000 -o slow") +
            "wait_exit $R 30 || kill -INT $R\nwait $R\necho \"slow status $?\"\nwait $C\nmv rec.out slow.out\n"
            "kill $S\nwait $S\n",
        dir.path().string());
    // A frame of 51700 words is 206800 bytes, more than a Linux pipe holds by default (64 KiB), so
    // the recorder is blocked inside its first frame when the interrupt arrives.
    EXPECT_NE(run.output.find("stuck status 0"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("stuck: no end within a second"), std::string::npos) << run.output;
    const std::string stuck = read_text(dir.file("stuck.out"));
    EXPECT_NE(stuck.find("Capture process terminated\n"), std::string::npos) << stuck;
    EXPECT_NE(stuck.find("Finished with 0 frames skipped\r\n"), std::string::npos) << stuck;

    // The reader takes 300000 bytes, the header, one frame and part of the second, then closes the
    // pipe. A process killed by SIGPIPE would show 141 here, 128 + 13, instead of 1.
    EXPECT_NE(run.output.find("gone status 1"), std::string::npos) << run.output;
    const std::string gone = read_text(dir.file("gone.err"));
    // The name and the system's reason must both appear, on the error stream.
    EXPECT_NE(gone.find("ERROR: cannot write gone_data.raw: Broken pipe"), std::string::npos) << gone;

    EXPECT_NE(run.output.find("slow status 0"), std::string::npos) << run.output;
    const std::string slow = read_text(dir.file("slow.out"));
    // Only the first drop is announced as it happens; the rest appear in the total at the end, so
    // a long stall cannot flood the output.
    EXPECT_EQ(count_of(slow, "WARNING: frame gid "), 1) << slow;
    EXPECT_NE(slow.find(" dropped: all 162 frame buffers are waiting to be written; further drops are counted\n"),
              std::string::npos) << slow;
    // Finds the fixed text after the number; the digits are then cut out between the preceding
    // line break and this position.
    const std::size_t at = slow.find(" frames dropped: every frame buffer was waiting to be written\r\n");
    // Stops the test here, as substr and stol would throw on a missing line.
    ASSERT_NE(at, std::string::npos) << slow;
    // If the text stood on the very first line, rfind would return npos and adding 1 would wrap to
    // 0, still the right start.
    const std::size_t line = slow.rfind('\n', at) + 1;
    const long dropped = std::stol(slow.substr(line, at - line));
    EXPECT_GT(dropped, 0);
    // The closing line and the totals line must give the same number of drops.
    EXPECT_NE(slow.find("dropped_full=" + std::to_string(dropped) + " "), std::string::npos) << slow;
    EXPECT_NE(slow.find("Totals: written=1000 "), std::string::npos) << slow;
    // Dropped frames do not count towards the 1000 requested: the recorder goes on until that many
    // are written, 16 + 1000 * 206800 = 206800016 bytes. The script waits for the reader C, so the
    // copy is complete when it is measured.
    EXPECT_EQ(read_text(dir.file("slow_copy.raw")).size(), 16u + 1000u * 206800u);
}


// Ctrl-C with the data file a FIFO: while the reader reads (slower than the
// array sends, so that a frame is always being written), the frame in
// progress is finished and the reader gets whole frames only; a reader that
// has stalled has its frame cut and the run still ends within a second. In
// both, every completed frame is written or counted once, the frames still
// waiting in the queue as unwritten_at_stop.
TEST(TandemRecorderCapture, CtrlCWithAFifoFinishesTheFrameOfAReadingReaderAndCountsTheRest)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    const std::string slow_reader =
        "/usr/bin/python3 -c 'import os, sys, time\n"
        "i = os.open(sys.argv[1], os.O_RDONLY)\no = open(sys.argv[2], \"wb\")\n"
        "while True:\n    d = os.read(i, 65536)\n    if not d: break\n    o.write(d)\n    time.sleep(0.01)\n'";
    // wait_frames N: until the recorder has completed N frames (at most 30 s).
    const std::string wait_frames =
        "wait_frames() { n=0; until [ \"$(grep -c 'Frame completed gid' rec.out 2>/dev/null)\" -ge \"$1\" ]; do"
        " n=$((n+1)); [ $n -gt 600 ] && return 1; sleep 0.05; done; }\n";
    const auto run = private_network::run(
        wait_frames + "mkfifo reading_data.raw stalled_data.raw\n'" + simulator +
            "' -g 239.0.0.1 -f 40 -w 51700 -n 0 -k 0 -R 200 >/dev/null 2>&1 &\nS=$!\n" + slow_reader +
            " reading_data.raw reading_copy.raw & C=$!\n" + start_recorder("-c -1 -o reading") +
            "wait_frames 60 || echo 'reading: too few frames'\nkill -INT $R\nwait $R\necho \"reading status $?\"\n"
            "wait $C\nmv rec.out reading.out\n"
            "cat stalled_data.raw >stalled_copy.raw & C=$!\n" + start_recorder("-c -1 -o stalled") +
            "wait_frames 20 || echo 'stalled: too few frames'\nkill -STOP $C\nwait_frames 60 || echo 'stalled: too "
            "few frames'\nkill -INT $R\nwait_exit $R 1 || echo 'stalled: no end within a second'\n"
            "wait $R\necho \"stalled status $?\"\nkill -CONT $C\nwait $C\nmv rec.out stalled.out\nkill $S\nwait $S\n",
        dir.path().string());
    EXPECT_EQ(run.output.find("too few frames"), std::string::npos) << run.output;
    constexpr long long frame = 206800;
    for (const char* name : {"reading", "stalled"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(run.output.find(std::string(name) + " status 0"), std::string::npos) << run.output;
        const std::string out = read_text(dir.file(std::string(name) + ".out"));
        auto t = totals_of(out);
        ASSERT_EQ(t.count("unwritten_at_stop"), 1u) << out;
        EXPECT_EQ(t["completed"], count_of(out, "Frame completed gid ")) << out;
        EXPECT_EQ(t["written"] + t["dropped_full"] + t["not_kept_tracking"] + t["not_kept_quota"] +
                      t["unwritten_at_stop"],
                  t["completed"])
            << out;
        EXPECT_GT(t["unwritten_at_stop"], 0) << out;  // the reader was behind: frames were waiting
        const long long copied = (long long)read_text(dir.file(std::string(name) + "_copy.raw")).size();
        if (std::string(name) == "reading") {
            EXPECT_EQ(copied, 16 + t["written"] * frame) << out;
            EXPECT_EQ(out.find("got part of a frame"), std::string::npos) << out;
        } else {
            EXPECT_GE(copied, 16 + t["written"] * frame);
            EXPECT_LT(copied, 16 + (t["written"] + 1) * frame);
        }
    }
    EXPECT_EQ(run.output.find("stalled: no end within a second"), std::string::npos) << run.output;
}
