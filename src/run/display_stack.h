// The seam between a run and its windows: the preview window with its video
// and the 3D viewers live in the display module (display/), a shared module
// opened at run time only when a window or a video is asked for, so that a
// run without them loads none of the toolkits' libraries.
#pragma once

#include <memory>
#include <string>

#include "preview/frame_preview.h"
#include "scene/frame_scene.h"

class mic_array;
class point_grid;
class speaker_array;

class display_stack {
public:
    virtual ~display_stack() = default;
    // Empty when the preview (viewers false) or the 3D viewers (viewers
    // true) can be shown; otherwise why not, as the end of a sentence.
    virtual std::string display_problem(bool viewers) = 0;
    // The recording's 3D view (scene_viewer), once it has shown the head and
    // `grid`'s outline until the user left the start-up view; `mics` and
    // `speakers` outlive it.
    virtual std::unique_ptr<frame_scene> open_scene(mic_array& mics, speaker_array& speakers,
                                                    const point_grid& grid) = 0;
    // The recording's preview; video_file_name empty: no video. annotated_video
    // (-s): the video shows the window's colour bar, scales and legend too.
    virtual std::unique_ptr<frame_preview> open_preview(const std::string& video_file_name,
                                                        bool annotated_video = false) = 0;
    // The live view's window, with its status strip, and its 3D view, which
    // does not wait for the user. The window opens at once (`use_log`: the
    // grid's), before the run starts its threads.
    virtual std::unique_ptr<frame_preview> open_live_preview(const std::string& video_file_name, bool use_log,
                                                             bool annotated_video = false) = 0;
    virtual std::unique_ptr<frame_scene> open_live_scene(mic_array& mics, speaker_array& speakers) = 0;
};

// The module's one entry point, extern "C": a new display_stack.
using display_stack_entry = display_stack*();
inline constexpr const char* display_stack_entry_name = "echo_imager_display_stack";
