// Where both runs' imaged frames go, on the main thread in the order the
// engine hands them over (a recording's frame order; the live view's oldest
// gid first): each frame with its own hand record to the preview (its hands
// drawn), the 3D view and the dataset (volumes and label lines, and the live
// view's gid of each sample). What differs between the runs is set in
// sink_settings; the live view's counts and status lines are its
// live_status part.
#pragma once

#include <cstdio>
#include <vector>

#include "grid/frame_volume.h"
#include "run/frame_source.h"

class frame_preview;
class frame_scene;
class leap_frame_data;
class live_status;

// A frame its worker has imaged: its tag, the volume that holds its results
// and, in the live view, its channel levels (data_processing::channel_peak).
struct imaged_frame {
    const frame_tag* tag = nullptr;
    const frame_volume* volume = nullptr;
    const float* channel_peak = nullptr;
};

struct sink_settings {
    leap_frame_data* hand_record = nullptr;  // the current frame's record and the export state
    frame_preview* preview = nullptr;        // nullptr without a preview
    // The preview draws each frame's hands (a recording's -a with a hand
    // file; the live window always); a frame without a complete record none.
    bool preview_hands = false;
    frame_scene* scene = nullptr;  // nullptr without the 3D view
    bool scene_hands = false;      // the 3D view gets the frame's record (a hand file; live: -l)
    // The 3D view follows every n-th batch (a recording with a hand file:
    // every 100th; otherwise every batch), with the batch's first frame.
    int batches_per_scene = 1;
    bool export_frames = true;  // the live view exports only with -e
    // Each sample's gid: into the compact dataset, or the folder's
    // "dataset/frame_gids.txt" (the live view).
    bool gids = false;
    // A batch's volume files written on threads of their own while the labels
    // follow in frame order (a recording into the folder without a 3D view).
    bool volume_writers = false;
    live_status* live = nullptr;  // the live view's counts and status lines; nullptr for a recording
};

class frame_sink {
public:
    explicit frame_sink(const sink_settings& settings) : s_(settings) {}
    ~frame_sink();
    frame_sink(const frame_sink&) = delete;
    frame_sink& operator=(const frame_sink&) = delete;

    // A batch of imaged frames, scaled to norm_max; returns when their
    // labels and volumes are written.
    void take(const std::vector<imaged_frame>& batch, float norm_max);
    // After the last frame: the preview closed, the gid list and the label
    // files closed; false when a label line or the gid list could not be
    // written.
    bool close();
    // The compact dataset finished; false when it is not complete.
    bool finish_dataset_file();

private:
    sink_settings s_;
    // Batches since the 3D scene was last drawn.
    int batches_since_scene_ = 0;
    std::FILE* gid_file_ = nullptr;
    bool gid_file_failed_ = false;
    // The frame's record as the current one (for the 3D view and the labels).
    void take_record(const frame_tag& tag);
    void list_gid(uint32_t gid);
};
