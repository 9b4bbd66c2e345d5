#include "run/frame_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "run/frame_shape.h"
#include "run/live_status.h"
#include "run/shared_batch.h"
#include "run/worker_pool.h"
#include "scene/frame_scene.h"
#include "stop_flag.h"

namespace {

using clock_type = std::chrono::steady_clock;

class frame_engine {
public:
    frame_engine(engine_parts& parts, frame_source& source, frame_sink& sink)
        : parts_(parts), conditioners_(*parts.workers.conditioners), workspaces_(*parts.workers.workspaces),
          volumes_(*parts.workers.volumes),
          source_(source), sink_(sink), shape_(source.shape()), workers_(workspaces_.size()),
          y_limit_(workspaces_.size(), 0), pool_(int(workspaces_.size())), batch_(int(workspaces_.size())),
          statistics_(parts.mics ? workspaces_.size() : 0)
    {
        for (source_frame& w : workers_) w.words.assign(shape_.frame_words, 0u);
        // The imaged range starts at the round trip to the grid's near plane.
        if (parts.mics)
            outcome_.statistics.echo_column =
                int(2.0f * std::fabs(workspaces_[0].grid().y_start) * parts.mics->samples_per_mm);
    }

    engine_outcome run()
    {
        if (source_.every_frame())
            run_batches();
        else
            run_newest();
        return outcome_;
    }

private:
    engine_parts& parts_;
    std::vector<std::unique_ptr<data_processing>>& conditioners_;
    std::vector<beamform_workspace>& workspaces_;
    std::vector<frame_volume>& volumes_;  // worker i's next frame goes into volumes_[i]
    frame_source& source_;
    frame_sink& sink_;
    const recording_header shape_;
    std::vector<source_frame> workers_;  // worker i's frame; the main thread's while worker i is not busy
    std::vector<int> y_limit_;           // the depth worker i's beamforming reached
    worker_pool pool_;
    shared_batch batch_;
    std::vector<channel_statistics> statistics_;
    float norm_max_ = 250.0f;
    bool source_ended_ = false;
    engine_outcome outcome_;

    bool stopped() const { return system_stop != 0 || (parts_.scene != nullptr && parts_.scene->stopped()); }

    // On worker i: its frame through its conditioning object.
    data_processing& condition(int i)
    {
        data_processing& dp = *conditioners_[std::size_t(i)];
        dp.pdm_input(workers_[std::size_t(i)].words.data(), unsigned(shape_.frame_words), shape_.start_offset);
        if (!statistics_.empty()) statistics_[std::size_t(i)].measure(dp, outcome_.statistics.echo_column);
        return dp;
    }

    // Main thread, worker i done: its statistics, the depth cut of its volume
    // and the run's norm_max.
    void finished(int i)
    {
        if (!statistics_.empty()) outcome_.statistics.add(statistics_[std::size_t(i)]);
        frame_volume& volume = volumes_[std::size_t(i)];
        apply_depth_cut(volume, y_limit_[std::size_t(i)], parts_.depth_cut_pause);
        norm_max_ = std::max(volume.max_value, norm_max_);
    }

    // --- A recording: batches of one frame per worker, in frame order. ---

    // Reads the next batch, frame i into worker i, and starts worker i on it
    // (conditioning, then its share of the batch's beamforming) while frame
    // i + 1 is read; returns the frames read.
    int start_batch()
    {
        const int workers = pool_.size();
        batch_.start(workers, workspaces_[0].tile_count());
        int read = 0;
        for (; read < workers; ++read) {
            int passed_over = 0;
            if (source_.next(&workers_[std::size_t(read)], std::chrono::milliseconds(0), passed_over) !=
                frame_source::next_result::frame) {
                source_ended_ = true;
                break;
            }
            pool_.start(read, [this, i = read] {
                data_processing& dp = condition(i);
                workspaces_[std::size_t(i)].begin_frame(dp.sqrt_tab, dp.abs_tab, dp.sq_tab, dp.n_samples,
                                                        volumes_[std::size_t(i)]);
                batch_.frame_ready(i);
                batch_.beamform(workspaces_, y_limit_);
            });
        }
        for (int i = read; i < workers; ++i) batch_.frame_missing(i);
        return read;
    }

    void run_batches()
    {
        const int frame_count = int(shape_.frame_count);
        // Overlapped, each worker hands its volume over to `shown` (taking
        // the one shown before, with its own depth limit) and its tag to
        // `shown_tags`. Output, files and their order
        // are those of one batch after the other; a batch started before a
        // stop was seen is dropped.
        const bool overlap = parts_.overlap_batches;
        std::vector<frame_volume> shown;
        if (overlap)
            for (const frame_volume& v : volumes_) shown.emplace_back(v.shared_grid());
        std::vector<frame_tag> shown_tags(overlap ? workspaces_.size() : 0);
        std::vector<imaged_frame> delivery;
        auto may_start = [&] { return !stopped() && !source_ended_; };

        bool started = may_start();
        int n = started ? start_batch() : 0;
        while (started) {
            source_.report_early_end();
            // The workers share the batch's frames: frame i is done when all are.
            for (int i = 0; i < n; ++i) pool_.collect(i);
            for (int i = 0; i < n; ++i) finished(i);
            if (n == 0) break;
            std::printf("Actual norm_max value: %f\n", double(norm_max_));

            const int batch = n;
            delivery.assign(std::size_t(batch), imaged_frame{});
            for (int i = 0; i < batch; ++i) {
                imaged_frame& f = delivery[std::size_t(i)];
                f.tag = &workers_[std::size_t(i)];
                f.volume = &volumes_[std::size_t(i)];
                if (overlap) {
                    std::swap(shown[std::size_t(i)], volumes_[std::size_t(i)]);
                    volumes_[std::size_t(i)].y_steps = shown[std::size_t(i)].y_steps;
                    shown_tags[std::size_t(i)] = workers_[std::size_t(i)];
                    f.tag = &shown_tags[std::size_t(i)];
                    f.volume = &shown[std::size_t(i)];
                }
            }
            n = 0;
            started = false;
            if (overlap && may_start()) {
                n = start_batch();
                started = true;
            }

            sink_.take(delivery, norm_max_);
            outcome_.delivered += batch;
            std::printf("%d / %d data sets processed, %3.0f %%\r\n", outcome_.delivered, frame_count,
                        double(percent_done(outcome_.delivered, frame_count)));

            if (!overlap && may_start()) {
                n = start_batch();
                started = true;
            }
            if (overlap && started && system_stop != 0) {
                // Stopped while the next batch was imaged: it is not delivered.
                for (int i = 0; i < n; ++i) pool_.collect(i);
                n = 0;
                started = false;
            }
        }
    }

    // --- The stream: the newest frame to a free worker, oldest gid out first. ---

    void deliver_one(int i)
    {
        finished(i);
        const std::vector<imaged_frame> one{
            {&workers_[std::size_t(i)], &volumes_[std::size_t(i)], conditioners_[std::size_t(i)]->channel_peak}};
        sink_.take(one, norm_max_);
        ++outcome_.delivered;
    }

    void run_newest()
    {
        live_status* live = parts_.live;
        while (!stopped()) {
            int idle = -1;
            for (int i = 0; i < pool_.size() && idle < 0; ++i)
                if (pool_.idle(i)) idle = i;
            int passed_over = 0;
            const frame_source::next_result got = source_.next(
                idle >= 0 ? &workers_[std::size_t(idle)] : nullptr, std::chrono::milliseconds(2), passed_over);
            const auto now = clock_type::now();
            if (got == frame_source::next_result::frame) {
                if (live) live->frame_came(now);
                if (live) live->skip(passed_over);
                if (idle >= 0)
                    pool_.start(idle, [this, i = idle] {
                        data_processing& dp = condition(i);
                        workspaces_[std::size_t(i)].dmas_cf_env(dp.sqrt_tab, dp.abs_tab, dp.sq_tab, dp.n_samples,
                                                                volumes_[std::size_t(i)], y_limit_[std::size_t(i)]);
                    });
            } else if (got == frame_source::next_result::ended) {
                std::fprintf(stderr, "ERROR: the multicast receiver stopped\n");
                break;
            }

            // Finished frames, oldest gid first.
            for (;;) {
                int done = -1;
                for (int i = 0; i < pool_.size(); ++i)
                    if (pool_.done(i) && (done < 0 || workers_[std::size_t(i)].gid - workers_[std::size_t(done)].gid >
                                                          0x80000000u))
                        done = i;
                if (done < 0) break;
                deliver_one(done);
                pool_.collect(done);
            }
            if (live) live->tick(now);
        }
        // The frames in hand are finished first, so that what was imaged is shown and exported.
        pool_.stop();
        for (int i = 0; i < pool_.size(); ++i)
            if (pool_.done(i)) deliver_one(i);
    }
};

}  // namespace

float percent_done(int done, int frame_count)
{
    if (frame_count == 0) return 100.0f;
    return float(done) * 100.0f / float(frame_count);
}

engine_outcome run_frames(engine_parts& parts, frame_source& source, frame_sink& sink)
{
    frame_engine engine(parts, source, sink);
    return engine.run();
}
