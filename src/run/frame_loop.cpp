#include "run/frame_loop.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "export/h5_dataset.h"
#include "stop_flag.h"
#include "export/recording_statistics.h"
#include "signal/channel_statistics.h"
#include "run/frame_shape.h"
#include "run/frame_source.h"
#include "run/recording_sink.h"
#include "run/shared_batch.h"
#include "run/worker_pool.h"
#include "signal/decimate.h"

namespace {

// Share of the recording's frames done. A recording without frames is done
// completely: 100, not the 0 / 0 that is no number.
float percent_done(int done, int frame_count)
{
    if (frame_count == 0) return 100.0f;
    return float(done) * 100.0f / float(frame_count);
}

void close_hand_file(frame_loop_inputs& in)
{
    if (in.hand_file) std::fclose(in.hand_file);
    in.hand_file = nullptr;
}

}  // namespace

int run_frame_loop(frame_loop_inputs& in)
{
    auto& conditioners = *in.conditioners;
    auto& workspaces = *in.workspaces;
    auto& volumes = *in.volumes;
    leap_frame_data& hand_record = *in.hand_record;
    const int workers = int(workspaces.size());

    recording_source recording(in.raw_file, in.raw_file_name);
    in.raw_file = nullptr;  // the source's now
    if (!recording.open(*conditioners.at(0))) {
        close_hand_file(in);
        return 10;
    }
    const recording_header& header = recording.header();

    if (hand_record.dataset_file != nullptr) {
        h5_run_description& d = hand_record.dataset_file->description;
        d.source = in.raw_file_name;
        d.header[0] = header.word_bytes, d.header[1] = header.frame_words, d.header[2] = header.frame_count,
        d.header[3] = header.start_offset;
    }
    const int frame_count = recording.frame_count();
    const std::size_t frame_words = recording.frame_words();
    std::vector<std::vector<unsigned int>> frames(workers, std::vector<unsigned int>(frame_words));
    std::vector<int> y_limit(workers, 0);
    worker_pool pool(workers);
    shared_batch work(workers);
    const bool with_statistics = in.mics != nullptr && in.speakers != nullptr;
    std::vector<channel_statistics> statistics(with_statistics ? workers : 0);
    channel_statistics_totals statistics_totals;
    // The imaged range starts at the round trip to the grid's near plane.
    if (with_statistics)
        statistics_totals.echo_column =
            int(2.0f * std::fabs(workspaces[0].grid().y_start) * in.mics->samples_per_mm);

    int remaining = frame_count;
    int frame_number = 0;  // next frame of the recording to be shown and exported
    float norm_max = 250.0f;
    bool recording_ended = false;

    // Without a preview, and when the recording is a file (whose reads do not
    // wait for a producer), a batch's results are exported while the workers
    // compute the next batch: each worker hands its volume over to `shown`
    // and takes the one shown before. Output, files and their order are those of one batch
    // after the other; a batch started before a stop was seen is dropped.
    const bool overlap = in.preview == nullptr && in.scene == nullptr && recording.is_file();
    std::vector<frame_volume> shown;
    if (overlap)
        for (const frame_volume& v : volumes) shown.emplace_back(v.shared_grid());
    recording_sink sink(in, workers);

    // Whether another batch may start while `left` frames remain.
    auto may_start = [&](int left) {
        return system_stop == 0 && left > 0 && !recording_ended && !(in.scene != nullptr && in.scene->stopped());
    };

    // Reads the next batch, frame i into buffer i, and starts worker i on it
    // (conditioning, then beamforming) while frame i + 1 is read; returns
    // the frames read. A recording that ends early leaves `ended_after` set.
    int ended_after = -1;  // frames of the recording before its end, once it ended
    // Worker i conditions frame i into workspace i, then all workers beamform the
    // batch's frames tile by tile, one frame after the other (shared_batch).
    auto start_batch = [&](int first_frame) {
        const int n = std::min(workers, remaining - (first_frame - frame_number));
        work.start(n, workspaces[0].tile_count());
        int read = 0;
        for (int i = 0; i < n; ++i) {
            if (!recording.read(frames[i].data())) {
                recording_ended = true;
                ended_after = first_frame + read;
                break;
            }
            pool.start(i, [&, i] {
                data_processing& dp = *conditioners[i];
                dp.pdm_input(frames[i].data(), unsigned(frame_words), header.start_offset);
                if (with_statistics) statistics[i].measure(dp, statistics_totals.echo_column);
                workspaces[i].begin_frame(dp.sqrt_tab, dp.abs_tab, dp.sq_tab, dp.n_samples, volumes[i]);
                work.frame_ready(i);
                work.beamform(workspaces, y_limit);
            });
            ++read;
        }
        for (int i = read; i < n; ++i) work.frame_missing(i);
        return read;
    };

    bool started = may_start(remaining);
    int n = started ? start_batch(frame_number) : 0;
    while (started) {
        if (ended_after >= 0) {
            std::printf("WARNING: %s ends after %d of %d frames\n", in.raw_file_name.c_str(), ended_after,
                        frame_count);
            ended_after = -1;
        }
        // The workers share the batch's frames: frame i is done when all are.
        for (int i = 0; i < n; ++i) pool.collect(i);
        for (int i = 0; i < n; ++i) {
            if (with_statistics) statistics_totals.add(statistics[i]);
            apply_depth_cut(volumes[i], y_limit[i], in.depth_cut_pause);
            norm_max = std::max(volumes[i].max_value, norm_max);
        }
        if (n == 0) break;
        std::printf("Actual norm_max value: %f\n", double(norm_max));

        const int batch = n;
        std::vector<frame_volume>& results = overlap ? shown : volumes;
        n = 0;
        started = false;
        if (overlap) {
            // The worker keeps its depth limit for the frames that follow.
            for (int i = 0; i < batch; ++i) {
                std::swap(shown[i], volumes[i]);
                volumes[i].y_steps = shown[i].y_steps;
            }
            if (may_start(remaining - batch)) {
                n = start_batch(frame_number + batch);
                started = true;
            }
        }

        sink.take(results, batch, frame_number, norm_max);
        frame_number += batch;
        remaining -= batch;
        int done = frame_count - remaining;
        std::printf("%d / %d data sets processed, %3.0f %%\r\n", done, frame_count,
                    double(percent_done(done, frame_count)));

        if (!overlap && may_start(remaining)) {
            n = start_batch(frame_number);
            started = true;
        }
        if (overlap && started && system_stop != 0) {
            // Stopped while the next batch was computed: it is not processed.
            for (int i = 0; i < n; ++i) pool.collect(i);
            n = 0;
            started = false;
        }
    }

    frames.clear();
    if (in.preview) in.preview->close();
    close_hand_file(in);
    recording.close();
    const bool labels_written = hand_record.close_label_files();
    int done = frame_count - remaining;
    std::printf("%s, %d / %d data sets processed, %3.0f %%\r\n",
                system_stop ? "Terminated" : "Exiting", done, frame_count,
                double(percent_done(done, frame_count)));
    // A dataset with labels missing, or with labels naming samples that are
    // not there, is not one to train on.
    if (!labels_written) std::printf("ERROR: the label files in dataset/ could not be written\n");
    bool dataset_file_written = true;
    if (hand_record.dataset_file != nullptr) {
        if (with_statistics && hand_record.export_count > 0)
            hand_record.dataset_file->set_statistics(
                channel_statistics_rows(statistics_totals),
                recording_statistics_json(statistics_totals, volumes[0], *in.mics, *in.speakers, conditioners[0]->use_bp1));
        dataset_file_written = hand_record.finish_dataset_file();
    } else if (with_statistics && hand_record.export_count > 0 &&
               !write_recording_statistics("dataset", statistics_totals, volumes[0], *in.mics, *in.speakers,
                                           conditioners[0]->use_bp1)) {
        std::printf("WARNING: the channel statistics in dataset/ could not be written\n");
    }
    if (hand_record.failed_volumes > 0)
        std::printf("ERROR: %d of %d samples' volumes could not be written\n", hand_record.failed_volumes,
                    hand_record.export_count);
    return labels_written && dataset_file_written && hand_record.failed_volumes == 0 ? 0 : 10;
}
