/*
 * Passes each imaged frame through depth cut, normalisation, window, 3D scene and export in turn,
 * then records how long after the frame's completion all that ended. take and tick both advance
 * the rate meters and rebuild the status lines, so the display keeps moving when the stream falls
 * silent. Export failures are remembered along the way and decide what close returns.
 */
#include "run/stream_sink.h"

#include <algorithm>

#include "export/leap_frame_data.h"
#include "preview/frame_preview.h"
#include "run/frame_shape.h"
#include "scene/frame_scene.h"
#include "stop_flag.h"

namespace {

// Takes the values by copy because nth_element reorders them. The index is the fraction of the
// count, cut to an integer and held to the last element: 5 values at 0.5 give index 2, the third
// smallest. No values give 0.
double percentile_ms(std::vector<double> values, double fraction)
{
    if (values.empty()) return 0.0;
    const std::size_t k = std::min(values.size() - 1, std::size_t(fraction * double(values.size())));
    std::nth_element(values.begin(), values.begin() + long(k), values.end());
    return values[k];
}

}  // namespace

void stream_sink::rate_meter::update(clock_type::time_point now)
{
    const double s = std::chrono::duration<double>(now - since).count();
    // Under a second the count keeps growing and the old rate stands. After that the rate is taken
    // over the time really passed: 45 frames in 1.5 s give 30 per second.
    if (s < 1.0) return;
    per_s = double(count) / s;
    count = 0;
    since = now;
}

stream_sink::stream_sink(live_loop_inputs& in, std::string address)
    : in_(in), hand_record_(*in.hand_record), address_(std::move(address)), status_(live_status_lines)
{
    // Room for 1,048,576 latencies is set aside once. take stops recording when the capacity is
    // used up, so the vector never reallocates during the run, and the percentiles then cover the
    // earlier frames.
    latencies_ms_.reserve(1u << 20);
}

void stream_sink::skip(int frames)
{
    skipped_ += unsigned(frames);
    for (int k = 0; k < frames; ++k) skipped_rate_.add();
}

void stream_sink::status_lines(clock_type::time_point now, clock_type::time_point last_frame_at)
{
    char text[128];
    std::snprintf(text, sizeof text, "gid %u  imaged %.1f/s  skipped %.1f/s", last_gid_, imaged_rate_.per_s,
                  skipped_rate_.per_s);
    status_[0] = text;
    status_[1] = tracking_line(in_.tracking);
    const auto quiet = now - last_frame_at;
    if (quiet >= in_.quiet_after) {
        const long long s = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
        status_[2] = "no frames from " + address_ + " for " + std::to_string(s) + " s";
    } else {
        // Emptied rather than removed, so the number of status lines stays the same when frames
        // return.
        status_[2].clear();
    }
}

void stream_sink::take(const source_frame& w, int y_limit, frame_volume& volume, const data_processing& dp,
                       clock_type::time_point last_frame_at)
{
    apply_depth_cut(volume, y_limit, std::chrono::milliseconds(0));  // no pause: the stream goes on
    // The maximum starts at 250 and can only rise, so one loud frame lowers the scale of the
    // frames after it for the rest of the run.
    norm_max_ = std::max(volume.max_value, norm_max_);
    // Assigns just the base part, the hand record. The export state in the derived object, such as
    // export_count and dataset_file, carries over from frame to frame.
    static_cast<leap_frame_data_t&>(hand_record_) = w.record;
    last_gid_ = w.gid;
    ++imaged_;
    imaged_rate_.add();
    const auto now = clock_type::now();
    imaged_rate_.update(now);
    skipped_rate_.update(now);
    status_lines(now, last_frame_at);
    if (in_.window) {
        live_frame_facts facts;
        facts.gid = w.gid;
        facts.completed = w.completed;
        facts.channel_peak = dp.channel_peak;
        in_.window->note_live_frame(facts);
        in_.window->show(volume, norm_max_, &w.record, &status_);
    }
    if (in_.scene) in_.scene->show(volume, in_.tracking ? &hand_record_ : nullptr, norm_max_);
    if (in_.export_frames && hand_record_.dataset_file != nullptr) {
        // With a dataset file the gid travels in the record, so it must be set before the export
        // call. Otherwise it goes to the text list below.
        hand_record_.gid = w.gid;
        hand_record_.export_data_to_classes(volume);
    } else if (in_.export_frames) {
        hand_record_.export_data_to_classes(volume);
        // Opened at the first exported frame. A failed open sets export_failed_, which stops
        // further attempts and makes close return false, while the volumes are still exported.
        if (!gid_file_ && !export_failed_) {
            gid_file_ = std::fopen("dataset/frame_gids.txt", "w");
            if (!gid_file_) {
                std::perror("dataset/frame_gids.txt");
                export_failed_ = true;
            } else {
                std::fprintf(gid_file_, "# sample gid\n");
            }
        }
        // The sample number is one less than export_count because the export above has already
        // run.
        if (gid_file_) std::fprintf(gid_file_, "%d %u\n", hand_record_.export_count - 1, w.gid);
    }
    // The clock is read anew here, so the time spent on display and export is part of the latency.
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - w.completed).count();
    if (latencies_ms_.size() < latencies_ms_.capacity()) latencies_ms_.push_back(ms);
}

void stream_sink::tick(clock_type::time_point now, clock_type::time_point last_frame_at)
{
    imaged_rate_.update(now);
    skipped_rate_.update(now);
    // While frames arrive, take updates the window itself.
    if (in_.window && now - last_frame_at >= std::chrono::milliseconds(200)) {
        status_lines(now, last_frame_at);
        in_.window->refresh(status_);
    }
}

bool stream_sink::close()
{
    if (in_.window) in_.window->close();
    // fclose writes out what is still buffered, so an error here means an incomplete gid list.
    if (gid_file_ && std::fclose(gid_file_) != 0) export_failed_ = true;
    gid_file_ = nullptr;
    // Both results are stored before they are combined, so a failure with the labels does not keep
    // the dataset file from being finished.
    const bool labels_written = hand_record_.close_label_files();
    const bool dataset_file_written = hand_record_.finish_dataset_file();
    return labels_written && dataset_file_written && !export_failed_ && hand_record_.failed_volumes == 0;
}

void stream_sink::print_totals() const
{
    const double seconds = std::chrono::duration<double>(clock_type::now() - streaming_since_).count();
    std::printf("%s, live view of %s: %llu frames imaged, %llu skipped while every worker was busy "
                "(%.1f and %.1f frames/s over %.1f s)\r\n",
                system_stop ? "Terminated" : "Exiting", address_.c_str(), imaged_, skipped_,
                double(imaged_) / seconds, double(skipped_) / seconds, seconds);
    std::printf("Latency from a frame's last datagram to its image: median %.1f ms, 99th percentile %.1f ms\r\n",
                percentile_ms(latencies_ms_, 0.5), percentile_ms(latencies_ms_, 0.99));
}
