#include "run/recording_sink.h"

#include <thread>

namespace {

// Joins the threads still running when it goes out of scope.
struct joined_at_exit {
    std::vector<std::thread>& threads;
    ~joined_at_exit()
    {
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};

}  // namespace

recording_sink::recording_sink(frame_loop_inputs& in, int workers)
    : in_(in), hand_record_(*in.hand_record), records_(std::size_t(workers)), read_ok_(std::size_t(workers), 0)
{
}

void recording_sink::take(std::vector<frame_volume>& results, int batch, int first_frame, float norm_max)
{
    // The batch's hand records, read once for the preview's hands (-a)
    // and the labels. Each is the record as the labels' step would read
    // it: over the previous frame's, whose ids outside the grid are
    // cleared. A failed read draws no hands.
    if (in_.hand_file) {
        for (int i = 0; i < batch; ++i) {
            read_ok_[std::size_t(i)] = hand_record_.read_next_record(in_.hand_file);
            records_[std::size_t(i)] = hand_record_;
            hand_record_.clear_hands_outside(results[i]);
        }
    }
    if (in_.preview) {
        const leap_frame_data_t no_hands{};
        for (int i = 0; i < batch; ++i) {
            const leap_frame_data_t* hands = nullptr;
            if (in_.overlay_hands) hands = read_ok_[std::size_t(i)] ? &records_[std::size_t(i)] : &no_hands;
            in_.preview->show(results[i], norm_max, hands, nullptr);
        }
        in_.preview->end_batch();
    }

    // Without a 3D view, the batch's volume files are written on threads
    // of their own, started where the first frame's export begins, while
    // the labels follow here in frame order (a frame's label line does not
    // wait for its volumes, its totals do).
    std::vector<std::thread> writers;
    std::vector<char> written(std::size_t(batch), 0);
    const joined_at_exit writers_joined{writers};
    auto start_writers = [&] {
        hand_record_.set_up_export(results[0]);
        for (int i = 0; i < batch; ++i) {
            const int number = hand_record_.export_count + i;
            writers.emplace_back([&, i, number] { written[i] = hand_record_.write_volume_files(results[i], number); });
        }
    };

    ++batches_since_scene_;
    for (int i = 0; i < batch; ++i) {
        if (in_.hand_file) {
            static_cast<leap_frame_data_t&>(hand_record_) = records_[std::size_t(i)];
            if (!read_ok_[std::size_t(i)]) hand_record_.report_missing_record(first_frame + i);
            if (in_.scene && batches_since_scene_ == batches_per_scene_with_hands) {
                in_.scene->show(results[0], &hand_record_, norm_max);
                batches_since_scene_ = 0;
            }
        } else if (in_.scene && batches_since_scene_ == 1) {
            in_.scene->show(results[0], nullptr, norm_max);
            batches_since_scene_ = 0;
        }
        if (i == 0 && in_.scene == nullptr && hand_record_.dataset_file == nullptr) start_writers();
        if (writers.empty()) {
            hand_record_.export_data_to_classes(results[i]);
        } else {
            hand_record_.export_data_to_classes(results[i], [&] {
                writers[i].join();
                return written[i] != 0;
            });
        }
    }
}
