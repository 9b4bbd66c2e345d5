// echo_imager's hand-tracking record object: the current frame's record
// (54 fields, tracker frame, mm) and the state of the training dataset export
// into ./dataset. One object for the whole run, used on the main thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "leap_record.h"

class frame_volume;
class h5_dataset_writer;

// The grid configuration of a dataset's volumes, written beside
// dataset/data_info.txt at the first export.
inline constexpr const char* dataset_grid_file = "dataset/grid_config.txt";

namespace cv::viz {
class Viz3d;
}

class leap_frame_data : public leap_frame_data_t {
public:
    int export_count = 0;     // frames exported
    int n_checked[4] = {};    // grid-checked labels by class none, left, right, both
    int n_unchecked[4] = {};  // labels as recorded, by class
    std::FILE* f_labels = nullptr;           // "dataset/train_output.txt"
    std::FILE* f_labels_no_check = nullptr;  // "dataset/train_output_no_check.txt"
    // The compact dataset (--dataset-format h5): volumes and labels go to
    // this file instead of ./dataset; nullptr: the folder.
    h5_dataset_writer* dataset_file = nullptr;
    uint32_t gid = 0;  // the live view's frame gid, stored with the frame in the compact dataset

    leap_frame_data();   // every field zero
    ~leap_frame_data();  // closes the label files if open

    // Owns the label files.
    leap_frame_data(const leap_frame_data&) = delete;
    leap_frame_data& operator=(const leap_frame_data&) = delete;

    // Reads the next record of the hand file for frame `frame_number`
    // (0-based). Fields the file does not fill keep their values (those of
    // the last record); the first frame that finds no complete record prints
    // one warning naming it.
    void read_record(std::FILE* hand_file, int frame_number);
    // read_record in two steps, so that a batch's records can be read before
    // its frames are shown: the read (true when a complete record came),
    // then the warning of a frame whose read failed, at the place where
    // read_record would print it.
    bool read_next_record(std::FILE* hand_file);
    void report_missing_record(int frame_number);

    // Clears the ids of hands whose palm or wrist lies outside the grid, as
    // the export does.
    void clear_hands_outside(const frame_volume& volume);

    // Writes this frame's two volumes and two label lines into ./dataset,
    // setting the folder up at the first call of the run. Clears the ids of
    // hands outside the grid. Ends the run (fatal_exit 10) when the folder's
    // files cannot be created.
    void export_data_to_classes(const frame_volume& volume);

    // The same export with the frame's volume files written elsewhere: the
    // frame loop writes a batch's volumes on threads of their own (with
    // write_volume_files, number export_count onwards, after
    // set_up_export) while the labels are written here in frame order;
    // `written` waits for this frame's pair and says whether it was written.
    void export_data_to_classes(const frame_volume& volume, const std::function<bool()>& written);

    // Sets the dataset folder up at the run's first export (nothing later).
    // Ends the run (fatal_exit 10) when the folder's files cannot be created.
    void set_up_export(const frame_volume& volume);

    // Writes volume pair n ("dataset/data<n>.raw", "dataset/logc_data<n>.raw")
    // of grid in the run's volume shape. Reads only the grid and the shape, so
    // writers of different frames may run at once (set_up_export first).
    // False when a file could not be opened or written; then neither file
    // is left.
    bool write_volume_files(const frame_volume& volume, int n) const;

    // Closes the compact dataset (dataset_file) and says what it holds;
    // false when it is not complete under its name.
    bool finish_dataset_file();

    // Volume pairs that could not be written in this run.
    int failed_volumes = 0;

    // Each present hand as seven white lines (forearm, hand, palm to each tip)
    // at (x, -y, -z) of the stored positions: "lb1", "lb2", "lpf1" ... "lpf5"
    // and "rb1" ... "rpf5"; in the grid-index frame of `grid` the left ids end
    // in "c". Neither clears the window (scene/leap_frame_data_draw.cpp).
    void draw(cv::viz::Viz3d& window);
    void draw_cubic(cv::viz::Viz3d& window, const frame_volume& volume);

    // Flushes and closes both label files; safe to call again. False when a
    // label line could not be written.
    bool close_label_files();

private:
    bool hand_file_ended = false;  // the missing-record warning was printed
    bool dataset_set_up = false;   // the run's first export has set the folder up

    // Volume shape written to dataset/data_info.txt at the first export;
    // every volume of the run has this shape.
    int shape_x = 0;
    int shape_y = 0;
    int shape_z = 0;

    void set_up_dataset_folder(const frame_volume& volume);
};
