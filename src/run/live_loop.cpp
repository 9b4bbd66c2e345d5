#include "run/live_loop.h"

#include <algorithm>
#include <cstdio>

#include "export/h5_dataset.h"
#include "stop_flag.h"
#include "run/frame_shape.h"
#include "run/frame_source.h"
#include "run/live_tracking.h"
#include "run/stream_sink.h"
#include "run/worker_pool.h"

namespace {

using clock_type = std::chrono::steady_clock;

// One worker's frame, with the depth its beamforming reached; with the
// worker's conditioning object, workspace and volume (in live_loop_inputs). They belong
// to the main thread while the worker is idle or done and to the worker
// while it is busy (worker_pool).
struct live_worker : source_frame {
    int y_limit = 0;
};

}  // namespace

int run_live_loop(live_loop_inputs& in)
{
    auto& conditioners = *in.conditioners;
    auto& workspaces = *in.workspaces;
    auto& volumes = *in.volumes;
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

    stream_sink sink(in, address);
    std::vector<live_worker> workers(workspaces.size());
    for (live_worker& w : workers) w.words.assign(frame_words, 0u);
    worker_pool pool(int(workers.size()));
    auto image_frame = [&](int i) {
        return [&, i] {
            live_worker& me = workers[std::size_t(i)];
            data_processing& dp = *conditioners[std::size_t(i)];
            dp.pdm_input(me.words.data(), unsigned(frame_words), shape.start_offset);
            workspaces[std::size_t(i)].dmas_cf_env(dp.sqrt_tab, dp.abs_tab, dp.sq_tab, dp.n_samples,
                                                   volumes[std::size_t(i)], me.y_limit);
        };
    };
    auto last_frame_at = clock_type::now();  // when the stream's newest frame came
    // Worker i's frame to the sink.
    auto finish = [&](int i) {
        live_worker& w = workers[std::size_t(i)];
        sink.take(w, w.y_limit, volumes[std::size_t(i)], *conditioners[std::size_t(i)], last_frame_at);
    };
    bool quiet_reported = false;
    auto last_refresh = clock_type::now();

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
            sink.skip(stale + (idle ? 0 : 1));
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
            finish(done);
            pool.collect(done);
        }

        if (now - last_frame_at >= in.quiet_after && !quiet_reported) {
            std::fprintf(stderr, "WARNING: no frames from %s for %.0f s, waiting\n", address.c_str(),
                         std::chrono::duration<double>(in.quiet_after).count());
            quiet_reported = true;
        }
        if (now - last_refresh >= std::chrono::milliseconds(200)) {
            last_refresh = now;
            sink.tick(now, last_frame_at);
        }
    }

    // The frames in hand are finished first, so that what was imaged is shown and exported.
    pool.stop();
    for (int i = 0; i < pool.size(); ++i)
        if (pool.done(i)) finish(i);
    stream.stop();
    const bool dataset_written = sink.close();
    sink.print_totals();
    stream.print_totals();
    if (!dataset_written) {
        std::printf("ERROR: the dataset could not be written completely\n");
        return 10;
    }
    return 0;
}
