// The frame loop, run through the built echo_imager on small synthetic
// recordings: batches, progress, early ends, refused headers, depth
// limiting and Ctrl-C.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <random>
#include <thread>

#include "test_support.h"

using test_support::count_of;
using test_support::run_command;
using test_support::temp_dir;
using test_support::header_bytes;
using test_support::random_frames;
using test_support::write_text;

namespace {

// x and z from -10 to 10 mm, 10 depths from y = -100 mm: delays up to ~170 samples.
const char* const small_grid = "0\n0\n-10\n-10\n-100\n40\n5\n4\n";
constexpr unsigned int roomy_frame_words = 10000;  // 230 samples after the discards

struct imager_run {
    temp_dir dir;
    test_support::command_result result;

    imager_run(const std::string& recording, const std::string& arguments)
    {
        write_text(dir.file("grid.txt"), small_grid);
        write_text(dir.file("array_data.raw"), recording);
        // A run that never ends (a header the loop should refuse) fails instead of hanging.
        result = run_command("cd " + dir.path().string() + " && timeout -k 5 120 " + ECHO_IMAGER_PATH +
                             " -g grid.txt " + arguments);
    }
    bool has(const std::string& text) const { return result.output.find(text) != std::string::npos; }
};

int hardware_threads() { return std::max(1, int(std::thread::hardware_concurrency())); }

}  // namespace

TEST(FrameLoop, BatchesHoldOneFramePerWorkerAndProgressCountsThem)
{
    const int workers = std::min(4, hardware_threads());
    imager_run run(header_bytes(4, roomy_frame_words, 10, 0) + random_frames(10, roomy_frame_words), "-t 4");
    ASSERT_EQ(run.result.status, 0) << run.result.output;
    int batches = 0;
    for (int done = workers; ; done = std::min(done + workers, 10)) {
        char line[64];
        std::snprintf(line, sizeof line, "%d / 10 data sets processed, %3.0f %%\r\n", done, done * 10.0);
        EXPECT_TRUE(run.has(line)) << line << run.result.output;
        ++batches;
        if (done == 10) break;
    }
    EXPECT_EQ(count_of(run.result.output, "Actual norm_max value: "), batches);
    EXPECT_TRUE(run.has("Exiting, 10 / 10 data sets processed, 100 %\r\n")) << run.result.output;
    EXPECT_EQ(count_of(run.result.output, "dmas_cf out of range"), 0);
}

TEST(FrameLoop, NormMaxStartsAt250AndNeverFalls)
{
    // Random bits carry no coherent echo: the envelopes stay far below 250.
    imager_run run(header_bytes(4, roomy_frame_words, 2, 0) + random_frames(2, roomy_frame_words), "-t 1");
    EXPECT_EQ(count_of(run.result.output, "Actual norm_max value: 250.000000\n"), 2) << run.result.output;
}

// None of no frames is left: the recording is done, 100 %, never "nan %".
TEST(FrameLoop, ZeroFramesCloseWithAHundredPercent)
{
    imager_run run(header_bytes(4, roomy_frame_words, 0, 0), "");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_TRUE(run.has("Exiting, 0 / 0 data sets processed, 100 %\r\n")) << run.result.output;
    EXPECT_FALSE(run.has("nan")) << run.result.output;
    EXPECT_FALSE(run.has("Actual norm_max"));
}

TEST(FrameLoop, RecordingEndingEarlyStopsCleanlyCountingWhatWasDone)
{
    // Three whole frames and half of a fourth, where ten are announced.
    std::string body = random_frames(4, roomy_frame_words).substr(0, (3 * roomy_frame_words + roomy_frame_words / 2) * 4);
    imager_run run(header_bytes(4, roomy_frame_words, 10, 0) + body, "-t 2");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_TRUE(run.has("WARNING: array_data.raw ends after 3 of 10 frames\n")) << run.result.output;
    EXPECT_TRUE(run.has("Exiting, 3 / 10 data sets processed,  30 %\r\n")) << run.result.output;
    EXPECT_TRUE(std::filesystem::exists(run.dir.path() / "dataset" / "data2.raw"));
    EXPECT_FALSE(std::filesystem::exists(run.dir.path() / "dataset" / "data3.raw"));
}

TEST(FrameLoop, FileShorterThanItsHeaderHasNoFrames)
{
    imager_run run(std::string(8, '\x04'), "");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_TRUE(run.has("WARNING: array_data.raw is shorter than its 16-byte header, no frames to process\n"))
        << run.result.output;
    EXPECT_TRUE(run.has("Exiting, 0 / 0 data sets processed, 100 %\r\n")) << run.result.output;
}

TEST(FrameLoop, HeadersTheReaderCannotUseAreRefusedBeforeAnyFrame)
{
    struct refused_header {
        std::string header;
        const char* message;
    } cases[] = {
        {header_bytes(2, 1000, 1, 0), "ERROR: array_data.raw: PDM words of 2 bytes, expected 4\n"},
        {header_bytes(8, 1000, 1, 0), "ERROR: array_data.raw: PDM words of 8 bytes, expected 4\n"},
        {header_bytes(4, 51725, 1, 0),
         "ERROR: array_data.raw: frames of 51725 words do not fit the channel tables (at most 51724 words)\n"},
        {header_bytes(4, 1000, 0x80000000u, 0), "ERROR: array_data.raw: frame count 2147483648 is out of range\n"},
        // Empty frames would run two billion times, exporting every one.
        {header_bytes(4, 0, 0x7fffffffu, 0),
         "ERROR: array_data.raw: frames of 0 words give no sample after the discards (start_offset 0 needs at "
         "least 4275 words)\n"},
        {header_bytes(4, 4274, 1, 0), "frames of 4274 words give no sample after the discards (start_offset 0 "
                                      "needs at least 4275 words)\n"},
        {header_bytes(4, 10024, 1, 400), "frames of 10024 words give no sample after the discards (start_offset "
                                         "400 needs at least 10025 words)\n"},
    };
    for (const auto& c : cases) {
        imager_run run(c.header + random_frames(1, 1000), "");
        EXPECT_EQ(run.result.status, 10) << run.result.output;
        EXPECT_TRUE(run.has(c.message)) << run.result.output;
        EXPECT_FALSE(run.has("data sets processed")) << run.result.output;
    }
}

TEST(FrameLoop, TheLargestFrameThatFitsTheTablesIsProcessed)
{
    imager_run run(header_bytes(4, 51724, 1, 0) + random_frames(1, 51724), "");
    EXPECT_EQ(run.result.status, 0) << run.result.output;
    EXPECT_TRUE(run.has("Exiting, 1 / 1 data sets processed, 100 %\r\n")) << run.result.output;
}

TEST(FrameLoop, FramesTooShortForTheGridLowerItsDepthOnceAndNeverBelowZero)
{
    // 4275 words give one sample after the discards: every read is out of range.
    imager_run run(header_bytes(4, 4275, 3, 0) + random_frames(3, 4275), "-t 1");
    EXPECT_EQ(run.result.status, 0) << run.result.output;
    EXPECT_EQ(count_of(run.result.output, "ERROR: dmas_cf out of range, limiting to 0 y_steps\n"), 1)
        << run.result.output;
    EXPECT_TRUE(run.has("Exiting, 3 / 3 data sets processed, 100 %\r\n"));
}

TEST(FrameLoop, CtrlCFinishesTheBatchInHandThenTerminates)
{
    temp_dir dir;
    write_text(dir.file("grid.txt"), small_grid);
    const std::string fifo = dir.file("array_data.raw");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    test_support::spawned_process imager({ECHO_IMAGER_PATH, "-g", "grid.txt", "-t", "2"}, dir.path().string());
    std::signal(SIGPIPE, SIG_IGN);
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    auto send = [fd](const std::string& bytes) { return write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()); };

    const std::string frames = random_frames(4, roomy_frame_words);
    const std::size_t frame_bytes = roomy_frame_words * 4;
    ASSERT_TRUE(send(header_bytes(4, roomy_frame_words, 10, 0) + frames.substr(0, 2 * frame_bytes)));
    const int workers = std::min(2, hardware_threads());
    ASSERT_TRUE(imager.wait_for(std::to_string(workers) + " / 10 data sets processed")) << imager.output();

    // The imager now waits for the next batch's first frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    imager.send(SIGINT);
    ASSERT_TRUE(imager.wait_for("\nCTRL-C pressed, terminating ...\n")) << imager.output();
    send(frames.substr(2 * frame_bytes));
    close(fd);

    EXPECT_EQ(imager.wait(), 0) << imager.output();
    const int done = std::min(2 * workers, 4);
    EXPECT_NE(imager.output().find("Terminated, " + std::to_string(done) + " / 10 data sets processed"),
              std::string::npos)
        << imager.output();
    EXPECT_EQ(imager.output().find("ends after"), std::string::npos) << imager.output();
    // Every frame exported before the stop has its label lines on disk.
    for (const char* labels : {"dataset/train_output.txt", "dataset/train_output_no_check.txt"})
        EXPECT_EQ(count_of(test_support::read_text(dir.file(labels)), "\n"), done) << labels;
}

// From a file the loop exports a batch while the next one is computed; from a
// pipe it takes one batch after the other. Both give the same output, line for
// line, and the same dataset, also when the depth is lowered on the way.
TEST(FrameLoop, ExportingWhileTheNextBatchIsComputedChangesNothing)
{
    constexpr unsigned int short_frame_words = 7800;  // too few samples for the farthest depths
    const std::string recording = header_bytes(4, short_frame_words, 11, 0) + random_frames(11, short_frame_words);
    temp_dir from_file;
    temp_dir from_pipe;
    for (const temp_dir* dir : {&from_file, &from_pipe}) write_text(dir->file("grid.txt"), small_grid);
    write_text(from_file.file("array_data.raw"), recording);
    write_text(from_pipe.file("recording"), recording);
    const std::string imager = std::string(ECHO_IMAGER_PATH) + " -g grid.txt -t 3";
    const auto file_run = run_command("cd " + from_file.path().string() + " && " + imager);
    const auto pipe_run = run_command("cd " + from_pipe.path().string() +
                                      " && mkfifo array_data.raw && (cat recording > array_data.raw &) && " + imager);
    ASSERT_EQ(file_run.status, 0) << file_run.output;
    ASSERT_EQ(pipe_run.status, 0) << pipe_run.output;
    EXPECT_GE(count_of(file_run.output, "limiting to"), 1) << file_run.output;
    EXPECT_EQ(file_run.output, pipe_run.output);
    for (int n = 0; n < 11; ++n)
        for (const char* kind : {"data", "logc_data"}) {
            const std::string name = "dataset/" + std::string(kind) + std::to_string(n) + ".raw";
            const std::string a = test_support::read_text(from_file.file(name));
            ASSERT_FALSE(a.empty()) << name;
            EXPECT_EQ(a, test_support::read_text(from_pipe.file(name))) << name;
        }
    for (const char* labels : {"dataset/train_output.txt", "dataset/train_output_no_check.txt", "dataset/data_info.txt"})
        EXPECT_EQ(test_support::read_text(from_file.file(labels)), test_support::read_text(from_pipe.file(labels)))
            << labels;
}

// The run on a file system that fills up after the first sample (a 24 KiB
// tmpfs in a mount namespace of its own): every frame is still processed, the
// samples that did not fit are reported and leave no file behind, and the run
// ends with status 10 instead of passing for a complete dataset.
TEST(FrameLoop, AFullDiskIsReportedAndEndsTheRunWithStatus10)
{
    if (run_command("unshare -rm true").status != 0) GTEST_SKIP() << "no mount namespace can be made here";
    temp_dir dir_holder;
    write_text(dir_holder.file("grid.txt"), small_grid);
    write_text(dir_holder.file("array_data.raw"), header_bytes(4, roomy_frame_words, 6, 0) + random_frames(6, roomy_frame_words));
    const std::string dir = dir_holder.path().string();
    const auto run = run_command("cd " + dir + " && mkdir small && unshare -rm sh -c 'mount -t tmpfs -o size=24k none small && cd small && " +
                                 ECHO_IMAGER_PATH + " -g ../grid.txt -i ../array -t 2 -v 0; echo \"status $?\"; ls dataset'");
    EXPECT_NE(run.output.find("6 / 6 data sets processed"), std::string::npos) << run.output;
    EXPECT_GE(count_of(run.output, "ERROR writing output data\n"), 1) << run.output;
    EXPECT_NE(run.output.find("samples' volumes could not be written\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("status 10\n"), std::string::npos) << run.output;
    // Only whole pairs: a volume is listed with its partner.
    for (int n = 0; n < 6; ++n) {
        const std::string lin = "\ndata" + std::to_string(n) + ".raw\n";
        const std::string logc = "\nlogc_data" + std::to_string(n) + ".raw\n";
        EXPECT_EQ(run.output.find(lin) != std::string::npos, run.output.find(logc) != std::string::npos) << n;
    }
}
