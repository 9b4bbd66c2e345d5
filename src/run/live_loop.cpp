/*
 * Runs the live view from the first wait for the stream to the exit status. The stream must have
 * started before its shape is checked, and the shape must pass before the status, the sink and the
 * engine are set up around it. run_frames then moves frames from the stream to the sink, with the
 * status object shared by both for counts and messages. Afterwards the stream is closed before the
 * sink, and the totals come last.
 */
#include "run/live_loop.h"

#include <cstdio>

#include "export/h5_dataset.h"
#include "run/frame_engine.h"
#include "run/frame_shape.h"
#include "run/frame_sink.h"
#include "run/frame_source.h"
#include "run/live_status.h"

int run_live_loop(live_loop_inputs& in)
{
    auto& conditioners = *in.workers.conditioners;
    leap_frame_data& hand_record = *in.hand_record;
    stream_source stream(in.group, in.port, in.tracking);
    int start_status = 0;
    if (!stream.start(in.window, start_status)) return start_status;

    const recording_header shape = stream.shape();  // one frame: checked as a recording of frames
    const std::string stream_name = stream.name();
    if (!header_is_usable(shape, stream_name, *conditioners.at(0))) {
        std::fprintf(stderr, "ERROR: %s does not carry frames the imager can take (see above)\n", stream_name.c_str());
        stream.close();
        if (in.window) in.window->close();
        return 10;
    }
    // The description is filled in before run_frames delivers the first frame to the sink.
    if (hand_record.dataset_file != nullptr) stream.describe(hand_record.dataset_file->description);
    std::printf("Live view: frames of %u words, start_offset %u, from %s\n", shape.frame_words, shape.start_offset,
                stream.address().c_str());

    live_status status(stream.address(), in.tracking, in.window, in.quiet_after);
    sink_settings to;
    to.hand_record = &hand_record;
    to.preview = in.window;
    to.preview_hands = true;
    to.scene = in.scene;
    to.scene_hands = in.tracking != nullptr;
    to.export_frames = in.export_frames;
    to.gids = true;
    to.live = &status;
    frame_sink sink(to);

    engine_parts parts;
    parts.workers = in.workers;
    parts.scene = in.scene;
    parts.depth_cut_pause = std::chrono::milliseconds(0);  // no pause: the stream goes on
    parts.live = &status;
    run_frames(parts, stream, sink);

    stream.close();
    const bool labels_written = sink.close();
    // Both results are collected before either is tested, so failed labels do not keep the dataset
    // file from being finished.
    const bool dataset_file_written = sink.finish_dataset_file();
    status.print_totals();
    stream.print_totals();
    if (!labels_written || !dataset_file_written || hand_record.failed_volumes > 0) {
        std::printf("ERROR: the dataset could not be written completely\n");
        return 10;
    }
    return 0;
}
