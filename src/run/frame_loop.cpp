#include "run/frame_loop.h"

#include <cstdio>

#include "export/h5_dataset.h"
#include "export/recording_statistics.h"
#include "run/frame_engine.h"
#include "run/frame_sink.h"
#include "run/frame_source.h"
#include "signal/channel_statistics.h"
#include "stop_flag.h"

int run_frame_loop(frame_loop_inputs& in)
{
    auto& conditioners = *in.workers.conditioners;
    leap_frame_data& hand_record = *in.hand_record;

    recording_source recording(in.raw_file, in.raw_file_name, in.hand_file);
    in.raw_file = nullptr;  // the source's now
    in.hand_file = nullptr;
    if (!recording.open(*conditioners.at(0))) return 10;
    if (hand_record.dataset_file != nullptr) recording.describe(hand_record.dataset_file->description);
    const int frame_count = recording.frame_count();
    const bool with_statistics = in.mics != nullptr && in.speakers != nullptr;

    sink_settings to;
    to.hand_record = &hand_record;
    to.preview = in.preview;
    to.preview_hands = in.overlay_hands && recording.has_hand_file();
    to.scene = in.scene;
    // With a hand file the 3D view follows every 100th batch, without one every batch.
    to.scene_hands = recording.has_hand_file();
    to.batches_per_scene = recording.has_hand_file() ? 100 : 1;
    to.volume_writers = in.scene == nullptr && hand_record.dataset_file == nullptr;
    frame_sink sink(to);

    engine_parts parts;
    parts.workers = in.workers;
    parts.scene = in.scene;
    parts.depth_cut_pause = in.depth_cut_pause;
    // Reads of a file never wait for a producer: the next batch is read and
    // imaged while the last one is exported.
    parts.overlap_batches = in.preview == nullptr && in.scene == nullptr && recording.is_file();
    parts.mics = with_statistics ? in.mics : nullptr;
    const engine_outcome outcome = run_frames(parts, recording, sink);

    recording.close();
    const bool labels_written = sink.close();
    const int done = outcome.delivered;
    std::printf("%s, %d / %d data sets processed, %3.0f %%\r\n",
                system_stop ? "Terminated" : "Exiting", done, frame_count,
                double(percent_done(done, frame_count)));
    // A dataset with labels missing, or with labels naming samples that are
    // not there, is not one to train on.
    if (!labels_written) std::printf("ERROR: the label files in dataset/ could not be written\n");
    const channel_statistics_totals& statistics_totals = outcome.statistics;
    bool dataset_file_written = true;
    const frame_volume& worker_volume = in.workers.volumes->front();  // the grid and the depth the run kept
    if (hand_record.dataset_file != nullptr) {
        if (with_statistics && hand_record.export_count > 0)
            hand_record.dataset_file->set_statistics(
                channel_statistics_rows(statistics_totals),
                recording_statistics_json(statistics_totals, worker_volume, *in.mics, *in.speakers, conditioners[0]->use_bp1));
        dataset_file_written = sink.finish_dataset_file();
    } else if (with_statistics && hand_record.export_count > 0 &&
               !write_recording_statistics("dataset", statistics_totals, worker_volume, *in.mics, *in.speakers,
                                           conditioners[0]->use_bp1)) {
        std::printf("WARNING: the channel statistics in dataset/ could not be written\n");
    }
    if (hand_record.failed_volumes > 0)
        std::printf("ERROR: %d of %d samples' volumes could not be written\n", hand_record.failed_volumes,
                    hand_record.export_count);
    return labels_written && dataset_file_written && hand_record.failed_volumes == 0 ? 0 : 10;
}
