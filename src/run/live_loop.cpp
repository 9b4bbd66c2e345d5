#include "run/live_loop.h"

#include <algorithm>
#include <cstdio>

#include "export/h5_dataset.h"
#include "stop_flag.h"
#include "run/frame_shape.h"
#include "run/frame_source.h"
#include "run/live_tracking.h"
#include "run/worker_pool.h"

namespace {

using clock_type = std::chrono::steady_clock;

// One worker's frame, with the depth its beamforming reached; with the
// worker's conditioning object and grid (in live_loop_inputs). They belong
// to the main thread while the worker is idle or done and to the worker
// while it is busy (worker_pool).
struct live_worker : source_frame {
    int y_limit = 0;
};

double percentile_ms(std::vector<double> values, double fraction)
{
    if (values.empty()) return 0.0;
    const std::size_t k = std::min(values.size() - 1, std::size_t(fraction * double(values.size())));
    std::nth_element(values.begin(), values.begin() + long(k), values.end());
    return values[k];
}

// Frames per second over the last whole second.
struct rate_meter {
    clock_type::time_point since = clock_type::now();
    long long count = 0;
    double per_s = 0.0;
    void add() { ++count; }
    void update(clock_type::time_point now)
    {
        const double s = std::chrono::duration<double>(now - since).count();
        if (s < 1.0) return;
        per_s = double(count) / s;
        count = 0;
        since = now;
    }
};

}  // namespace

int run_live_loop(live_loop_inputs& in)
{
    auto& conditioners = *in.conditioners;
    auto& grids = *in.grids;
    leap_frame_data& hand_record = *in.hand_record;
    stream_source stream(in.group, in.port, in.tracking);
    const std::string& address = stream.address();
    int start_status = 0;
    if (!stream.start(in.window, start_status)) return start_status;

    const recording_header shape = stream.shape();  // one frame: checked as a recording of frames
    const std::string stream_name = stream.name();
    if (!header_is_usable(shape, stream_name, *conditioners.at(0))) {
        std::fprintf(stderr, "ERROR: %s does not carry frames the imager can take (see above)\n", stream_name.c_str());
        stream.stop();
        if (in.window) in.window->close();
        return 10;
    }
    const std::size_t frame_words = shape.frame_words;
    if (hand_record.dataset_file != nullptr) {
        h5_run_description& d = hand_record.dataset_file->description;
        d.source = stream_name;
        d.header[0] = shape.word_bytes, d.header[1] = shape.frame_words, d.header[2] = 0, d.header[3] = shape.start_offset;
        d.with_gids = true;
    }
    std::printf("Live view: frames of %zu words, start_offset %u, from %s\n", frame_words, shape.start_offset,
                address.c_str());

    const auto streaming_since = clock_type::now();
    std::vector<live_worker> workers(grids.size());
    for (live_worker& w : workers) w.words.assign(frame_words, 0u);
    worker_pool pool(int(workers.size()));
    auto image_frame = [&](int i) {
        return [&, i] {
            live_worker& me = workers[std::size_t(i)];
            data_processing& dp = *conditioners[std::size_t(i)];
            dp.pdm_input(me.words.data(), unsigned(frame_words), shape.start_offset);
            grids[std::size_t(i)].dmas_cf_env(dp.sqrt_tab, dp.abs_tab, dp.sq_tab, dp.n_samples, me.y_limit);
        };
    };

    float norm_max = 250.0f;
    unsigned long long imaged = 0, skipped = 0;
    rate_meter imaged_rate, skipped_rate;
    std::vector<double> latencies_ms;
    latencies_ms.reserve(1u << 20);
    std::vector<std::string> status(live_status_lines);
    uint32_t last_gid = 0;
    auto last_frame_at = clock_type::now();
    bool quiet_reported = false;
    std::FILE* gid_file = nullptr;
    bool export_failed = false;
    auto last_refresh = clock_type::now();

    auto status_lines = [&](clock_type::time_point now) {
        char text[128];
        std::snprintf(text, sizeof text, "gid %u  imaged %.1f/s  skipped %.1f/s", last_gid, imaged_rate.per_s,
                      skipped_rate.per_s);
        status[0] = text;
        status[1] = tracking_line(in.tracking);
        const auto quiet = now - last_frame_at;
        if (quiet >= in.quiet_after) {
            const long long s = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
            status[2] = "no frames from " + address + " for " + std::to_string(s) + " s";
        } else {
            status[2].clear();
        }
    };

    // Shows and exports worker w's frame on the main thread.
    auto finish = [&](live_worker& w, point_grid& grid) {
        apply_depth_cut(grid, w.y_limit, std::chrono::milliseconds(0));  // no pause: the stream goes on
        norm_max = std::max(grid.max_value, norm_max);
        static_cast<leap_frame_data_t&>(hand_record) = w.record;
        last_gid = w.gid;
        ++imaged;
        imaged_rate.add();
        const auto now = clock_type::now();
        imaged_rate.update(now);
        skipped_rate.update(now);
        status_lines(now);
        if (in.window) {
            live_frame_facts facts;
            facts.gid = w.gid;
            facts.completed = w.completed;
            facts.channel_peak = conditioners[std::size_t(&w - workers.data())]->channel_peak;
            in.window->note_live_frame(facts);
            in.window->show(grid, norm_max, &w.record, &status);
        }
        if (in.scene) in.scene->show(grid, in.tracking ? &hand_record : nullptr, norm_max);
        if (in.export_frames && hand_record.dataset_file != nullptr) {
            hand_record.gid = w.gid;
            hand_record.export_data_to_classes(grid);
        } else if (in.export_frames) {
            hand_record.export_data_to_classes(grid);
            if (!gid_file && !export_failed) {
                gid_file = std::fopen("dataset/frame_gids.txt", "w");
                if (!gid_file) {
                    std::perror("dataset/frame_gids.txt");
                    export_failed = true;
                } else {
                    std::fprintf(gid_file, "# sample gid\n");
                }
            }
            if (gid_file) std::fprintf(gid_file, "%d %u\n", hand_record.export_count - 1, w.gid);
        }
        const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - w.completed).count();
        if (latencies_ms.size() < latencies_ms.capacity()) latencies_ms.push_back(ms);
    };

    while (system_stop == 0 && !(in.scene && in.scene->stopped())) {
        // The newest complete frame; older ones handed over meanwhile are skipped.
        int stale = 0;
        const int newest = stream.newest(std::chrono::milliseconds(2), stale);
        const auto now = clock_type::now();
        if (newest >= 0) {
            last_frame_at = now;
            if (quiet_reported) std::fprintf(stderr, "Live view: frames from %s again\n", address.c_str());
            quiet_reported = false;
            int idle_index = -1;
            for (int i = 0; i < pool.size() && idle_index < 0; ++i)
                if (pool.idle(i)) idle_index = i;
            live_worker* idle = idle_index >= 0 ? &workers[std::size_t(idle_index)] : nullptr;
            skipped += unsigned(stale) + (idle ? 0u : 1u);
            for (int k = 0; k < stale + (idle ? 0 : 1); ++k) skipped_rate.add();
            if (idle) {
                stream.take(newest, *idle);
                pool.start(idle_index, image_frame(idle_index));
            }
        } else if (!stream.running()) {
            std::fprintf(stderr, "ERROR: the multicast receiver stopped\n");
            break;
        }

        // Finished frames, oldest gid first.
        for (;;) {
            int done = -1;
            for (int i = 0; i < pool.size(); ++i)
                if (pool.done(i) &&
                    (done < 0 || workers[std::size_t(i)].gid - workers[std::size_t(done)].gid > 0x80000000u))
                    done = i;
            if (done < 0) break;
            finish(workers[std::size_t(done)], grids[std::size_t(done)]);
            pool.collect(done);
        }

        if (now - last_frame_at >= in.quiet_after && !quiet_reported) {
            std::fprintf(stderr, "WARNING: no frames from %s for %.0f s, waiting\n", address.c_str(),
                         std::chrono::duration<double>(in.quiet_after).count());
            quiet_reported = true;
        }
        if (now - last_refresh >= std::chrono::milliseconds(200)) {
            last_refresh = now;
            imaged_rate.update(now);
            skipped_rate.update(now);
            if (in.window && now - last_frame_at >= std::chrono::milliseconds(200)) {
                status_lines(now);
                in.window->refresh(status);
            }
        }
    }

    // The frames in hand are finished first, so that what was imaged is shown and exported.
    pool.stop();
    for (int i = 0; i < pool.size(); ++i)
        if (pool.done(i)) finish(workers[std::size_t(i)], grids[std::size_t(i)]);
    stream.stop();
    if (in.window) in.window->close();
    if (gid_file && std::fclose(gid_file) != 0) export_failed = true;
    const bool labels_written = hand_record.close_label_files();
    const bool dataset_file_written = hand_record.finish_dataset_file();

    const double seconds = std::chrono::duration<double>(clock_type::now() - streaming_since).count();
    std::printf("%s, live view of %s: %llu frames imaged, %llu skipped while every worker was busy "
                "(%.1f and %.1f frames/s over %.1f s)\r\n",
                system_stop ? "Terminated" : "Exiting", address.c_str(), imaged, skipped, double(imaged) / seconds,
                double(skipped) / seconds, seconds);
    std::printf("Latency from a frame's last datagram to its image: median %.1f ms, 99th percentile %.1f ms\r\n",
                percentile_ms(latencies_ms, 0.5), percentile_ms(latencies_ms, 0.99));
    stream.print_totals();
    if (!labels_written || !dataset_file_written || export_failed || hand_record.failed_volumes > 0) {
        std::printf("ERROR: the dataset could not be written completely\n");
        return 10;
    }
    return 0;
}
