// The compact dataset: one HDF5 file per run ("dataset.h5") instead of the
// dataset/ folder. One volume per frame, as float32 or float16 (the linear
// volume) or log8 (the log volume in steps of 0.5 dB-like units, uint8), its
// labels as the two label files give them, the live view's gids, the channel
// statistics, and as attributes the grid, the array, the recording header,
// the program and the volume type with its error bound.
//
// The file is written by a thread of its own under "<name>.part" and
// renamed to its name when the run ends well. The file on disk is made
// consistent about once a second (flush_interval): HDF5 keeps every change
// to its structures in memory in between, so a run killed at any moment
// leaves a file that every HDF5 reader opens, holding the frames and labels
// of the last flush.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class frame_volume;
struct libdeflate_compressor;

enum class h5_volume_type { float32, float16, log8 };

// "float32", "float16", "log8" into type; false for any other word.
bool parse_h5_volume_type(const std::string& word, h5_volume_type& type);
const char* h5_volume_type_name(h5_volume_type type);

// The compression of log8 volumes: deflate (the default: every HDF5 reader
// has it; its chunks are compressed by libdeflate), or the Blosc filter with
// LZ4 and bit shuffling or with Zstandard, which HDF5 decompresses about
// two and a half and two times as fast as it inflates deflate with zlib, but
// which need the Blosc filter plugin to read and write (the file names it in
// its attribute filter_plugin). The float volumes are stored unfiltered.
enum class h5_volume_filter { deflate, lz4, zstd };

// "deflate", "lz4", "zstd" into filter; false for any other word.
bool parse_h5_volume_filter(const std::string& word, h5_volume_filter& filter);
const char* h5_volume_filter_name(h5_volume_filter filter);
// Empty when this HDF5 library writes with the filter; else what is missing
// (the plugin, with the package that has it).
std::string h5_volume_filter_problem(h5_volume_filter filter);

// log8: stored q = round(logc / log8_step), clamped to 0 ... 255.
constexpr float log8_step = 0.5f;

// float16 of a float (round to nearest even; beyond 65504 the largest
// float16, as bits) and its value back; the converters of the file's volumes.
uint16_t float_to_half(float value);
float half_to_float(uint16_t bits);
// log8 of a log volume's value.
uint8_t log8_of(float logc);
// log8_of of `count` values into out; returns how many were beyond the
// range (above 127.75, stored as 255).
long long log8_of_volume(const float* logc, std::size_t count, uint8_t* out);

// A frame's two label lines as numbers: class digit and positions (rows left
// palm, left wrist, right palm, right wrist; columns ix, iy, iz; 0 for a hand
// not counted), of the checked and of the unchecked label file.
struct h5_frame_labels {
    int checked_class = 0;
    int unchecked_class = 0;
    float checked[4][3] = {};
    float unchecked[4][3] = {};
};

// What the file's attributes say about the run, filled by the run before
// the first frame.
struct h5_run_description {
    std::string program;        // version line
    std::string source;         // the recording's raw file, or the stream's address
    uint32_t header[4] = {};    // word_bytes, frame_words, frame_count, start_offset
    float microphones_mm[32][3] = {};
    float speaker_mm[3] = {};
    float leap_origin_mm[3] = {};
    bool use_bp1 = false;
    bool with_gids = false;     // the live view: one gid per frame
};

class h5_dataset_writer {
public:
    // name: the final file name ("dataset.h5"); the run writes name + ".part".
    // filter: of log8 volumes (see h5_volume_filter).
    h5_dataset_writer(std::string name, h5_volume_type type,
                      h5_volume_filter filter = h5_volume_filter::deflate);
    ~h5_dataset_writer();  // a file not finished (a run ended by an error) keeps its .part name

    h5_dataset_writer(const h5_dataset_writer&) = delete;
    h5_dataset_writer& operator=(const h5_dataset_writer&) = delete;

    h5_run_description description;  // set before begin
    std::chrono::milliseconds flush_interval{1000};

    const std::string& name() const { return final_name; }
    std::string part_name() const { return final_name + ".part"; }
    h5_volume_type type() const { return volume_type; }
    bool begun() const { return started; }

    // Main thread, once, at the first frame: removes an earlier run's file,
    // creates the .part file with its attributes in the grid's shape and
    // starts the writer thread. False, with `error` set, when the file
    // cannot be created.
    bool begin(const frame_volume& volume, std::string& error);

    // Main thread: queues a copy of the frame's volume (in the shape of
    // begin; points beyond a lowered depth as 0) with its labels and gid.
    // Waits while the writer thread is a few frames behind. A frame after a
    // write error is counted as lost.
    void add(const frame_volume& volume, const h5_frame_labels& labels, uint32_t gid);

    // Main thread, after the last add: the channel statistics (frames x 32 x
    // 5: zeros_share, ones_share, rms, peak, echo_rms) and the run's
    // statistics as JSON text, stored by finish.
    void set_statistics(std::vector<float> per_frame, std::string json);

    struct outcome {
        bool written = false;     // complete file under the final name
        long long frames = 0;     // frames added
        long long kept = 0;       // frames in the file on disk
        std::string problem;      // why not written
    };
    // Main thread: writes what is queued, closes the file and, when every
    // frame was written and `rename` holds, renames it to the final name.
    // Safe to call again.
    outcome finish(bool rename = true);

private:
    struct frame {
        std::vector<float> volume;  // z x x x y
        h5_frame_labels labels;
        uint32_t gid = 0;
    };

    std::string final_name;
    h5_volume_type volume_type;
    h5_volume_filter volume_filter;
    bool started = false;
    bool finished = false;
    outcome result;
    int shape[3] = {};  // z_steps, x_steps, y_steps of the file's volumes

    // Shared with the writer thread, under `lock`.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<frame> queue;       // frames to write
    std::vector<frame> spare;      // buffers to reuse
    bool closing = false;
    bool failed = false;           // no more frames are written: later ones are lost
    bool hard_failure = false;     // a write failed: the file keeps its last flush
    std::string failure;
    long long written_frames = 0;  // in the file (not yet all flushed)
    long long flushed_frames = 0;  // in the file on disk
    long long added_frames = 0;    // main thread only

    std::vector<float> statistics;
    std::string statistics_json;

    // HDF5 handles (hid_t), used by the writer thread between begin and finish.
    int64_t file = -1;
    int64_t volumes = -1, classes = -1, labels = -1, classes_no_check = -1, labels_no_check = -1, gids = -1;
    long long saturated = 0;  // values beyond the type's range, stored as its limit
    std::vector<unsigned char> converted;
    // deflate volumes: each frame's chunk compressed here and written as it
    // is (direct chunk write), a standard deflate stream for any reader.
    libdeflate_compressor* compressor = nullptr;
    std::vector<unsigned char> compressed;
    std::thread writer;

    void write_loop();
    bool write_frame(const frame& f, long long row);
    bool append_deflated_row(const unsigned char* bytes, std::size_t count, long long row);
    bool flush();
    bool room_for_next_frame(std::string& why);
    void store_closing_attributes(bool complete);
    void close_handles(bool keep_disk_state);
};
