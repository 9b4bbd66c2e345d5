// The listener's record is rewritten by the tracker's thread while other
// threads copy it under the listener's mutex, as the receiver's frame hook
// and the driver do: every copy is one whole frame's record. Also built
// alone under ThreadSanitizer (tools/run_tsan_tests.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include "sample_listener.h"
#include "leap/service_client.h"
#include "test_support.h"
#include "tracking_service.h"
#include "tracking_test_support.h"

namespace {

// Frame n carries n % 3 hands whose every value follows from n.
tracking_frame frame_number(uint32_t n)
{
    tracking_frame f;
    f.id = n;
    f.hand_count = n % 3;
    for (uint32_t h = 0; h < f.hand_count; ++h)
        f.hands[h] = tracking_test::numbered_hand(n * 2 + h, h == 0, float(n % 4096) * 32.0f + float(h) * 16.0f);
    return f;
}

// The record slot a tracked hand fills.
leap_hand_data_t slot_of(const tracking_hand& t)
{
    leap_hand_data_t s{};
    s.id = t.id;
    std::memcpy(s.elbow, t.elbow, 12);
    std::memcpy(s.wrist, t.wrist, 12);
    std::memcpy(s.palm, t.palm, 12);
    s.finger_count = 5;
    std::memcpy(s.tips, t.tips, sizeof s.tips);
    return s;
}

// The record frame n must give, worked out from the slot rule: a single
// hand is left, two hands are listed left first.
bool is_whole_record_of_its_frame(const leap_frame_data_t& r)
{
    if (r.frame_id == 0) {
        const leap_frame_data_t zero{};
        return std::memcmp(&r, &zero, sizeof r) == 0;
    }
    const tracking_frame f = frame_number(r.frame_id);
    if (r.hand_count != f.hand_count) return false;
    leap_hand_data_t expected[2] = {};
    for (uint32_t h = 0; h < f.hand_count; ++h) {
        expected[h] = slot_of(f.hands[h]);
    }
    return std::memcmp(&r.left, &expected[0], sizeof r.left) == 0 &&
           std::memcmp(&r.right, &expected[1], sizeof r.right) == 0;
}

}  // namespace

TEST(ListenerConcurrency, ReadersUnderTheMutexSeeOnlyWholeRecords)
{
    constexpr uint32_t frames = 20000;
    tracking_test::scripted_controller c;
    SampleListener listener;
    testing::internal::CaptureStdout();
    c.controller->addListener(listener);

    std::atomic<bool> done{false};
    std::atomic<long long> torn{0}, copies{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
            uint32_t last = 0;
            while (!done.load(std::memory_order_acquire)) {
                leap_frame_data_t copy;
                {
                    std::lock_guard lock(listener.mutex);
                    copy = listener.record;
                }
                if (!is_whole_record_of_its_frame(copy) || copy.frame_id < last) torn.fetch_add(1);
                last = copy.frame_id;
                copies.fetch_add(1);
            }
        });
    std::thread tracker([&] {
        for (uint32_t n = 1; n <= frames; ++n) c.backend->sink->frame_arrived(frame_number(n));
        done.store(true, std::memory_order_release);
    });
    tracker.join();
    for (auto& r : readers) r.join();
    c.controller.reset();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(torn.load(), 0) << "of " << copies.load() << " copies";
    EXPECT_GT(copies.load(), 0);
    EXPECT_EQ(listener.record.frame_id, frames);
}

// The same through the whole path: the simulator's service thread sends
// frames at 1000/s with hands that another thread keeps changing; the
// client's thread updates the record; two threads copy it.
TEST(ListenerConcurrency, ServicePathDeliversWholeRecordsUnderLoad)
{
    // Hand sets told apart by their ids; every value follows from the id.
    auto hands_of = [](uint32_t k) {
        leap_frame_data_t r{};
        const tracking_frame f = frame_number(k * 3 + 2);  // two hands, left listed first
        for (int h = 0; h < 2; ++h) {
            (h == 0 ? r.left : r.right) = slot_of(f.hands[h]);
        }
        return r;
    };
    test_support::temp_dir dir;
    tracking_service service(tracking_service::settings{dir.file("t.sock"), 1000.0});
    std::string error;
    ASSERT_TRUE(service.start(error)) << error;
    service.set_hands(hands_of(0));

    testing::internal::CaptureStdout();
    auto controller = std::make_unique<Leap::Controller>(std::make_unique<Leap::service_client>(dir.file("t.sock")));
    SampleListener listener;
    controller->addListener(listener);

    std::atomic<bool> done{false};
    std::atomic<long long> torn{0};
    std::atomic<uint32_t> seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!done.load()) {
                leap_frame_data_t copy;
                {
                    std::lock_guard lock(listener.mutex);
                    copy = listener.record;
                }
                if (copy.frame_id == 0) continue;
                const uint32_t k = (copy.left.id - 1) / 6;  // hands_of(k) has left id (3k + 2) * 2
                const leap_frame_data_t expected = hands_of(k);
                if (copy.hand_count != 2 || std::memcmp(&copy.left, &expected.left, sizeof copy.left) != 0 ||
                    std::memcmp(&copy.right, &expected.right, sizeof copy.right) != 0)
                    torn.fetch_add(1);
                // The newest frame any reader saw: a reader that read an older
                // record must not lower it after another one saw a newer.
                for (uint32_t newest = seen.load();
                     copy.frame_id > newest && !seen.compare_exchange_weak(newest, copy.frame_id);) {
                }
            }
        });
    threads.emplace_back([&] {
        for (uint32_t k = 1; !done.load(); ++k) {
            service.set_hands(hands_of(k % 1000));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.load() < 300 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done.store(true);
    for (auto& t : threads) t.join();
    controller.reset();
    service.stop();
    testing::internal::GetCapturedStdout();
    EXPECT_GE(seen.load(), 300u);
    EXPECT_EQ(torn.load(), 0);
}
