// Small helpers for tests that run the programs or write files.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>
#include <poll.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

// A fresh directory, removed with its contents when the object goes away.
class temp_dir {
public:
    temp_dir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "imager_test_XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~temp_dir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

struct command_result {
    int status = -1;     // exit status, or 128 + signal number
    std::string output;  // standard output and standard error together
};

// Runs a shell command line, collecting its output.
inline command_result run_command(const std::string& command)
{
    command_result result;
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    int raw = pclose(pipe);
    if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw)) result.status = 128 + WTERMSIG(raw);
    return result;
}

inline void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts the occurrences of `needle` in `haystack`.
inline int count_of(const std::string& haystack, const std::string& needle)
{
    int n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// A program started in the background with its standard output and error
// on a pipe, for tests that must act while it runs (signals, slow input).
class spawned_process {
public:
    spawned_process(const std::vector<std::string>& argv, const std::string& working_dir)
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            if (chdir(working_dir.c_str()) != 0) _exit(127);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~spawned_process()
    {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (out_ >= 0) close(out_);
    }
    spawned_process(const spawned_process&) = delete;
    spawned_process& operator=(const spawned_process&) = delete;

    // Collects output until it contains `text` (true) or the time runs out.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(int(left.count()))) return false;
        }
        return true;
    }
    void send(int signal_number) { kill(pid_, signal_number); }
    // Reads the rest of the output and returns the exit status (128 + signal when killed).
    int wait()
    {
        while (read_some(-1)) {
        }
        int raw = 0;
        waitpid(pid_, &raw, 0);
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
    }
    const std::string& output() const { return output_; }
    // The program closed its output: it has ended (or is ending).
    bool output_closed() const { return output_closed_; }

private:
    bool read_some(int timeout_ms)
    {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buffer[4096];
        ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            output_closed_ = true;
            return false;
        }
        output_.append(buffer, std::size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    bool output_closed_ = false;
    std::string output_;
};

// `frames` frames of random PDM words (no coherent echo).
inline std::string random_frames(int frames, unsigned int words, unsigned seed = 1)
{
    std::mt19937 random(seed);
    std::string bytes(std::size_t(frames) * words * 4, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t w = random();
        std::memcpy(&bytes[i], &w, 4);
    }
    return bytes;
}

// The 16 header bytes: word_bytes, frame_words, frame_count, start_offset.
inline std::string header_bytes(uint32_t word_bytes, uint32_t frame_words, uint32_t frame_count,
                                uint32_t start_offset)
{
    const uint32_t fields[4] = {word_bytes, frame_words, frame_count, start_offset};
    return std::string(reinterpret_cast<const char*>(fields), sizeof fields);
}

inline std::string source_path(const std::string& relative) { return std::string(TEST_SOURCE_DIR) + "/" + relative; }

}  // namespace test_support
