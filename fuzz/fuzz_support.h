// Helpers shared by the fuzz targets: a scratch folder of its own for every
// fuzzing process (the programs read and write files in their working
// directory), the input bytes as a file in it, and a command line from them.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "grid/grid_config.h"

namespace fuzz_support {

// A small grid that keeps a target fast: rays 5 mm apart from x_min (and from
// z = -5 mm), three rows, 10 depths of 4 mm from 100 mm in front.
inline gridConfig small_grid_config(float x_min)
{
    gridConfig config;
    config.x_min = x_min;
    config.z_min = -5.0f;
    config.xz_step = 5.0f;
    config.y_start = -100.0f;
    config.y_range = 40.0f;
    config.y_step = 4.0f;
    return config;
}

// A fresh folder under the temporary directory, made at the first call and
// removed at exit: one per fuzzing process.
inline const std::filesystem::path& scratch_dir()
{
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("fuzz scratch folder");
            std::abort();
        }
        return std::filesystem::path(pattern);
    }();
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_dir(), ignored);
        });
        return true;
    }();
    (void)cleanup;
    return dir;
}

// Makes the scratch folder the working directory for one input (the imager
// writes dataset/ there) and returns to the previous one afterwards, so that
// libFuzzer's own paths stay valid between inputs.
class in_scratch_dir {
public:
    in_scratch_dir() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(scratch_dir()); }
    ~in_scratch_dir() { std::filesystem::current_path(previous_); }
    in_scratch_dir(const in_scratch_dir&) = delete;
    in_scratch_dir& operator=(const in_scratch_dir&) = delete;

private:
    std::filesystem::path previous_;
};

// Writes the input to `name` in the scratch folder; returns its path.
inline std::string write_input(const std::string& name, const uint8_t* data, std::size_t size)
{
    const std::string path = (scratch_dir() / name).string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        std::abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
    return path;
}

// A command line from the input: words separated by NUL bytes, after
// `program` as argv[0]; at most `max_words` words.
struct command_line {
    std::vector<std::string> words;
    std::vector<char*> argv;

    command_line(const char* program, const uint8_t* data, std::size_t size, std::size_t max_words = 64)
    {
        words.emplace_back(program);
        std::string word;
        for (std::size_t i = 0; i < size && words.size() <= max_words; ++i) {
            if (data[i] == 0) {
                words.push_back(word);
                word.clear();
            } else {
                word.push_back(char(data[i]));
            }
        }
        if (!word.empty() && words.size() <= max_words) words.push_back(word);
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
    }
    int argc() const { return int(argv.size()) - 1; }
};

}  // namespace fuzz_support
