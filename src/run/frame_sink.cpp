/*
 * Passes each batch through two rounds on the calling thread: first every frame to the preview,
 * then, frame by frame, its record, the 3D view and the export. The shared hand record carries the
 * current frame's hands and the export count between these steps, so a frame's record has to be in
 * place before it is drawn or exported. After the last batch, close() comes before
 * finish_dataset_file().
 */
#include "run/frame_sink.h"

#include <thread>

#include "export/leap_frame_data.h"
#include "preview/frame_preview.h"
#include "run/live_status.h"
#include "scene/frame_scene.h"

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

// Still open only when close() was not called.
frame_sink::~frame_sink()
{
    if (gid_file_) std::fclose(gid_file_);
}

void frame_sink::take(const std::vector<imaged_frame>& batch, float norm_max)
{
    leap_frame_data& hand_record = *s_.hand_record;
    const leap_frame_data_t no_hands{};
    for (const imaged_frame& frame : batch) {
        const std::vector<std::string>* status = s_.live ? &s_.live->imaged(*frame.tag) : nullptr;
        if (!s_.preview) continue;
        if (s_.live) {
            live_frame_facts facts;
            facts.gid = frame.tag->gid;
            facts.completed = frame.tag->completed;
            facts.channel_peak = frame.channel_peak;
            s_.preview->note_live_frame(facts);
        }
        // Null when hands are not drawn or the frame has no record; an incomplete record gives the
        // empty one instead.
        const leap_frame_data_t* hands = nullptr;
        if (s_.preview_hands && frame.tag->has_record)
            hands = frame.tag->record_complete ? &frame.tag->record : &no_hands;
        s_.preview->show(*frame.volume, norm_max, hands, status);
    }
    if (s_.preview) s_.preview->end_batch();

    // With volume writers, the batch's volume files are written on threads
    // of their own, started where the first frame's export begins, while the
    // labels follow here in frame order (a frame's label line does not wait
    // for its volumes, its totals do).
    std::vector<std::thread> writers;
    // One char per frame, so that each writer thread sets an element of its own; vector<bool>
    // would pack several into shared bytes.
    std::vector<char> written(batch.size(), 0);
    // Declared after `writers` and `written`, so it is destroyed first: the threads are joined,
    // even on an exception, while what they refer to still exists.
    const joined_at_exit writers_joined{writers};
    auto start_writers = [&] {
        hand_record.set_up_export(*batch[0].volume);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // Numbers are fixed before the batch's first export moves export_count on: at 40,
            // frames 0 to 2 get 40 to 42.
            const int number = hand_record.export_count + int(i);
            writers.emplace_back(
                [&, i, number] { written[i] = hand_record.write_volume_files(*batch[i].volume, number); });
        }
    };

    ++batches_since_scene_;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const frame_tag& tag = *batch[i].tag;
        if (tag.has_record) take_record(tag);
        // The reset below keeps the batch's later frames from drawing again.
        if (s_.scene && batches_since_scene_ == s_.batches_per_scene) {
            s_.scene->show(*batch[0].volume, s_.scene_hands ? &hand_record : nullptr, norm_max);
            batches_since_scene_ = 0;
        }
        if (s_.export_frames) {
            if (i == 0 && s_.volume_writers) start_writers();
            if (!writers.empty()) {
                hand_record.export_data_to_classes(*batch[i].volume, [&] {
                    // The join makes written[i] final before it is read.
                    writers[i].join();
                    return written[i] != 0;
                });
            } else {
                // The compact dataset needs the gid before the export, the list after it, since
                // list_gid counts back from the raised export_count.
                if (s_.gids && hand_record.dataset_file != nullptr) hand_record.gid = tag.gid;
                hand_record.export_data_to_classes(*batch[i].volume);
                if (s_.gids && hand_record.dataset_file == nullptr) list_gid(tag.gid);
            }
        }
        if (s_.live) s_.live->delivered(tag);
    }
}

void frame_sink::take_record(const frame_tag& tag)
{
    leap_frame_data& hand_record = *s_.hand_record;
    const uint32_t left_id = hand_record.left.id, right_id = hand_record.right.id;
    // Replaces only the base part; the export state stays. The ids are saved above because this
    // overwrites them.
    static_cast<leap_frame_data_t&>(hand_record) = tag.record;
    if (tag.record_complete) return;
    // The record was read over the previous one as the source read it; the
    // ids the previous frame's export cleared stay cleared unless the file
    // gave new ones.
    if (tag.record_tokens <= leap_left_id_token) hand_record.left.id = left_id;
    // A token count equal to the id's index means reading ended just before the id.
    if (tag.record_tokens <= leap_right_id_token) hand_record.right.id = right_id;
    hand_record.report_missing_record(tag.number);
}

void frame_sink::list_gid(uint32_t gid)
{
    // Opened at the first sample; after a failure it is not tried again, so the error prints once.
    if (!gid_file_ && !gid_file_failed_) {
        gid_file_ = std::fopen("dataset/frame_gids.txt", "w");
        if (!gid_file_) {
            std::perror("dataset/frame_gids.txt");
            gid_file_failed_ = true;
        } else {
            std::fprintf(gid_file_, "# sample gid\n");
        }
    }
    if (gid_file_) std::fprintf(gid_file_, "%d %u\n", s_.hand_record->export_count - 1, gid);
}

bool frame_sink::close()
{
    if (s_.preview) s_.preview->close();
    // Buffered lines may fail to reach the disk only here, so the result counts.
    if (gid_file_ && std::fclose(gid_file_) != 0) gid_file_failed_ = true;
    gid_file_ = nullptr;
    const bool labels_written = s_.hand_record->close_label_files();
    return labels_written && !gid_file_failed_;
}

bool frame_sink::finish_dataset_file() { return s_.hand_record->finish_dataset_file(); }
