// The display module: the preview and its video (preview/), the 3D viewers
// (scene/) and the display probe behind display_stack. Built as a shared
// module of its own, it brings the window toolkit, the video writer and the
// 3D viewer's libraries into a run only when the run opens it.
#include "preview/display_probe.h"
#include "preview/live_window.h"
#include "preview/slice_preview.h"
#include "run/display_stack.h"
#include "scene/scene_viewer.h"

namespace {

class display_module final : public display_stack {
public:
    // The run ends here with its own status, even if the display is gone by now.
    ~display_module() override { release_display_watch(); }

    std::string display_problem(bool viewers) override
    {
        return ::display_problem(viewers ? display_need::x11 : display_need::any);
    }

    std::unique_ptr<frame_scene> open_scene(mic_array& mics, speaker_array& speakers,
                                            const point_grid& grid) override
    {
        auto viewer = std::make_unique<scene_viewer>(mics, speakers, scene_pace::wait_for_user);
        viewer->show_start_up_view(grid);
        return viewer;
    }

    std::unique_ptr<frame_preview> open_preview(const std::string& video_file_name, bool annotated_video) override
    {
        auto preview = std::make_unique<slice_preview>(video_file_name);
        preview->annotated_video = annotated_video;
        return preview;
    }

    std::unique_ptr<frame_preview> open_live_preview(const std::string& video_file_name, bool use_log,
                                                     bool annotated_video) override
    {
        return std::make_unique<live_window>(video_file_name, use_log, annotated_video);
    }

    std::unique_ptr<frame_scene> open_live_scene(mic_array& mics, speaker_array& speakers) override
    {
        return std::make_unique<scene_viewer>(mics, speakers, scene_pace::live);
    }
};

}  // namespace

extern "C" display_stack* echo_imager_display_stack() { return new display_module; }
