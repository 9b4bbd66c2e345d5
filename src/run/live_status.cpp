/*
 * Keeps the counts, rates and latencies of a live run and turns them into window lines and console
 * messages. frame_came, skip, imaged and delivered record events, while tick must be called
 * regularly, since it alone notices that nothing is arriving. The time of the last frame is the
 * shared state behind both the quiet warning and the window's third line. Nothing is locked, so
 * the calls must come from one thread.
 */
#include "run/live_status.h"

#include <algorithm>
#include <cstdio>

#include "preview/frame_preview.h"
#include "stop_flag.h"

namespace {

double percentile_ms(std::vector<double> values, double fraction)
{
    if (values.empty()) return 0.0;
    // With 10 values, 0.5 picks index 5 and 0.99 picks index 9 of the sorted order; the min keeps
    // a fraction of 1 inside the vector. The values are taken by copy because nth_element reorders
    // them.
    const std::size_t k = std::min(values.size() - 1, std::size_t(fraction * double(values.size())));
    std::nth_element(values.begin(), values.begin() + long(k), values.end());
    return values[k];
}

}  // namespace

void live_status::rate_meter::update(clock_type::time_point now)
{
    const double s = std::chrono::duration<double>(now - since).count();
    // Shorter spans keep accumulating and per_s holds its last value; 45 frames after 1.5 s then
    // give 30 per second.
    if (s < 1.0) return;
    per_s = double(count) / s;
    count = 0;
    since = now;
}

live_status::live_status(std::string address, const live_tracking* tracking, frame_preview* window,
                         std::chrono::milliseconds quiet_after)
    : address_(std::move(address)), tracking_(tracking), window_(window), quiet_after_(quiet_after),
      status_(live_status_lines)
{
    latencies_ms_.reserve(1u << 20);
}

void live_status::frame_came(clock_type::time_point now)
{
    last_frame_at_ = now;
    if (quiet_reported_) std::fprintf(stderr, "Live view: frames from %s again\n", address_.c_str());
    quiet_reported_ = false;
}

void live_status::skip(int frames)
{
    skipped_ += unsigned(frames);
    for (int k = 0; k < frames; ++k) skipped_rate_.add();
}

void live_status::status_lines(clock_type::time_point now)
{
    char text[128];
    std::snprintf(text, sizeof text, "gid %u  imaged %.1f/s  skipped %.1f/s", last_gid_, imaged_rate_.per_s,
                  skipped_rate_.per_s);
    status_[0] = text;
    status_[1] = tracking_line(tracking_);
    const auto quiet = now - last_frame_at_;
    if (quiet >= quiet_after_) {
        const long long s = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
        status_[2] = "no frames from " + address_ + " for " + std::to_string(s) + " s";
    } else {
        status_[2].clear();
    }
}

const std::vector<std::string>& live_status::imaged(const frame_tag& frame)
{
    last_gid_ = frame.gid;
    ++imaged_;
    imaged_rate_.add();
    const auto now = clock_type::now();
    imaged_rate_.update(now);
    skipped_rate_.update(now);
    status_lines(now);
    return status_;
}

void live_status::delivered(const frame_tag& frame)
{
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - frame.completed).count();
    // Stops at the capacity reserved in the constructor, so the vector never reallocates during a
    // run; later frames do not enter the percentiles.
    if (latencies_ms_.size() < latencies_ms_.capacity()) latencies_ms_.push_back(ms);
}

void live_status::tick(clock_type::time_point now)
{
    // The flag limits the warning to one per silence, and frame_came clears it when frames return.
    if (now - last_frame_at_ >= quiet_after_ && !quiet_reported_) {
        std::fprintf(stderr, "WARNING: no frames from %s for %.0f s, waiting\n", address_.c_str(),
                     std::chrono::duration<double>(quiet_after_).count());
        quiet_reported_ = true;
    }
    if (now - last_refresh_ < std::chrono::milliseconds(200)) return;
    last_refresh_ = now;
    imaged_rate_.update(now);
    skipped_rate_.update(now);
    // While frames arrive, imaged supplies the window's lines, so this refresh is only for gaps.
    if (window_ && now - last_frame_at_ >= std::chrono::milliseconds(200)) {
        status_lines(now);
        window_->refresh(status_);
    }
}

void live_status::print_totals() const
{
    const double seconds = std::chrono::duration<double>(clock_type::now() - streaming_since_).count();
    std::printf("%s, live view of %s: %llu frames imaged, %llu skipped while every worker was busy "
                "(%.1f and %.1f frames/s over %.1f s)\r\n",
                system_stop ? "Terminated" : "Exiting", address_.c_str(), imaged_, skipped_,
                double(imaged_) / seconds, double(skipped_) / seconds, seconds);
    std::printf("Latency from a frame's last datagram to its image: median %.1f ms, 99th percentile %.1f ms\r\n",
                percentile_ms(latencies_ms_, 0.5), percentile_ms(latencies_ms_, 0.99));
}
