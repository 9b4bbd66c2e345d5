#include "run/echo_imager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "base/fatal_exit.h"
#include "stop_flag.h"
#include "beamform/beamform_self_check.h"
#include "export/h5_dataset.h"
#include "export/leap_frame_data.h"
#include "grid/geometry.h"
#include "grid/grid_config.h"
#include "grid/beamform_workspace.h"
#include "grid/frame_volume.h"
#include "grid/point_grid.h"
#include "program_version.h"
#include "run/display_loader.h"
#include "run/frame_loop.h"
#include "run/live_loop.h"
#include "run/live_tracking.h"
#include "run/options.h"
#include "signal/data_processing.h"

namespace {

void write_opencv_version()
{
    std::FILE* file = std::fopen("opencv_version.txt", "w");
    if (!file) {
        std::perror("opencv_version.txt");
        return;
    }
    std::fprintf(file, "OpenCV version : %s\n", cv::getVersionString().c_str());
    std::fprintf(file, "OpenCV build info : %s\n", cv::getBuildInformation().c_str());
    std::fclose(file);
}

// Workers = requested, bounded by the hardware threads; at least one.
int worker_count(int requested)
{
    int hardware = int(std::thread::hardware_concurrency());
    int workers = std::min(requested, hardware);
    std::printf("Using %d threads \n", workers);
    if (workers < 1) {
        std::printf("WARNING: %d threads cannot process frames, using 1 thread\n", workers);
        workers = 1;
    }
    return workers;
}

// The display module, for a run that shows a window or writes a video;
// nullptr, with the reason printed, when it cannot be loaded.
std::unique_ptr<display_stack> open_display_module(int verbosity)
{
    std::string problem;
    std::unique_ptr<display_stack> display = load_display_stack(problem);
    if (!display)
        std::printf("ERROR: the preview (-v %d) needs the display module, which cannot be loaded: %s\n", verbosity,
                    problem.c_str());
    return display;
}

// Whether the preview (viewers false) or the 3D view can be shown; if not,
// says why and suggests the verbosity `instead`.
bool display_answers(display_stack& display, int verbosity, bool viewers, int instead)
{
    const std::string problem = display.display_problem(viewers);
    if (problem.empty()) return true;
    std::printf("ERROR: the %s (-v %d) needs a display, but %s; use -v %d or a virtual display (xvfb-run)\n",
                viewers ? "3D view" : "preview", verbosity, problem.c_str(), instead);
    return false;
}

// The compact dataset of --dataset-format h5, described by the run's array;
// nullptr for the folder.
std::unique_ptr<h5_dataset_writer> open_dataset_file(const run_options& options, const mic_array& mics,
                                                     const speaker_array& speakers)
{
    if (!options.dataset_h5) return nullptr;
    h5_volume_type type = h5_volume_type::float32;
    parse_h5_volume_type(options.dataset_dtype, type);
    h5_volume_filter filter = h5_volume_filter::deflate;
    parse_h5_volume_filter(options.dataset_filter, filter);
    auto file = std::make_unique<h5_dataset_writer>("dataset.h5", type, filter);
    h5_run_description& d = file->description;
    d.program = version_line("echo_imager");
    for (int k = 0; k < mic_count; ++k) {
        d.microphones_mm[k][0] = mics.mics[k].x;
        d.microphones_mm[k][1] = mics.plane_y;
        d.microphones_mm[k][2] = mics.mics[k].z;
    }
    d.speaker_mm[0] = speakers.speaker.x, d.speaker_mm[1] = speakers.plane_y, d.speaker_mm[2] = speakers.speaker.z;
    d.leap_origin_mm[0] = leap_origin.x, d.leap_origin_mm[1] = leap_origin.y, d.leap_origin_mm[2] = leap_origin.z;
    d.use_bp1 = options.use_bp1;
    return file;
}

// The quickest path of those that give the portable floats on a built-in
// frame (or the one ECHO_IMAGER_BEAMFORMER names).
void use_checked_beamforming(std::vector<beamform_workspace>& workspaces)
{
    const beamform_setting beamforming = checked_beamform_setting();
    for (beamform_workspace& workspace : workspaces) {
        workspace.path = beamforming.path;
        workspace.vector_logf = beamforming.vector_logf;
    }
}

// The live view (--live): the array's stream instead of a recording.
int run_live(const run_options& options, mic_array& mics, speaker_array& speakers,
             std::vector<std::unique_ptr<data_processing>>& conditioners,
             std::vector<beamform_workspace>& workspaces, std::vector<frame_volume>& volumes)
{
    std::unique_ptr<display_stack> display;
    if (options.verbosity >= 1) {
        display = open_display_module(options.verbosity);
        if (!display || !display_answers(*display, options.verbosity, false, 0)) return 255;
    }
    std::unique_ptr<frame_scene> scene;
    if (options.verbosity > 1) {
        if (!display_answers(*display, options.verbosity, true, 1)) return 255;
        scene = display->open_live_scene(mics, speakers);
    }
    // The window before the tracking client's thread: the toolkit may fork helpers as it starts.
    std::unique_ptr<frame_preview> window;
    if (display)
        window = display->open_live_preview(options.video_output ? options.video_file_name : "",
                                            volumes.front().use_log(), options.annotated_video);
    install_sigint_handler();
    write_opencv_version();
    use_checked_beamforming(workspaces);

    std::unique_ptr<live_tracking> tracking;
    if (options.live_tracking) tracking = std::make_unique<live_tracking>();

    std::unique_ptr<h5_dataset_writer> dataset_file = open_dataset_file(options, mics, speakers);
    leap_frame_data hand_record;
    hand_record.dataset_file = dataset_file.get();
    live_loop_inputs loop;
    loop.group = options.live_group;
    loop.port = options.live_port;
    loop.workers = {&conditioners, &workspaces, &volumes};
    loop.hand_record = &hand_record;
    loop.tracking = tracking.get();
    loop.window = window.get();
    loop.scene = scene.get();
    loop.export_frames = options.live_export;
    return run_live_loop(loop);
}

int run(int argc, char** argv)
{
    mic_array mics;
    speaker_array speakers;
    run_options options;

    if (asks_for_version(argc, argv)) {
        std::printf("%s\n", version_line("echo_imager").c_str());
        return 0;
    }
    switch (parse_options(argc, argv, options)) {
    case parse_result::help: help(argc > 0 ? argv[0] : "echo_imager"); return 255;
    case parse_result::grid_missing:
        help(argc > 0 ? argv[0] : "echo_imager");
        std::printf("ERROR: -g grid_config_file is required\n");
        return 255;
    case parse_result::refused: return 255;
    case parse_result::run: break;
    }

    if (options.video_output && options.verbosity < 1)
        std::fprintf(stderr, "WARNING: -o %s: no video is written without the preview (-v 1 or -v 2)\n",
                     options.video_file_name.c_str());

    const bool view_3d = options.verbosity > 1;
    int requested = options.requested_workers;
    if (requested != 1 && view_3d) {
        std::printf("WARNING: Only one thread is supported if visualization is turned on, falling back "
                    "to 1 thread\n");
        requested = 1;
    }

    if (options.geometry_given) {
        std::printf("Reading %s file with array parameters\n", options.geometry_file.c_str());
        mics.readCSV({0, 0, 0}, options.geometry_file);
        speakers.readCSV({0, 0, 0}, options.geometry_file);
        readCSV({0, 0, 0}, options.geometry_file);
        // A file of the wrong kind (the grid file, say) changes nothing: say so.
        const int rows = geometry_row_count(options.geometry_file);
        if (rows < 0)
            std::printf("WARNING: geometry file %s cannot be read: the built-in geometry is used\n",
                        options.geometry_file.c_str());
        else if (rows == 0)
            std::printf("WARNING: geometry file %s holds no MIC, SP or LEAP row: the built-in geometry is used\n",
                        options.geometry_file.c_str());
    }

    const int workers = worker_count(requested);

    gridConfig config;
    config.fromFile(options.grid_config_file.c_str());

    std::vector<std::unique_ptr<data_processing>> conditioners;
    // One grid (rays, delays, overlay values) for the run, built with the
    // first worker; every worker prints its lines and gets its own
    // workspace and volume over it.
    std::shared_ptr<point_grid> built;
    std::vector<beamform_workspace> workspaces;
    std::vector<frame_volume> volumes;
    workspaces.reserve(std::size_t(workers));
    volumes.reserve(std::size_t(workers));
    for (int i = 0; i < workers; ++i) {
        conditioners.push_back(std::make_unique<data_processing>(options.use_bp1));
        std::printf(options.use_bp1 ? "INFO: Using 40kHz Bandpass\n" : "INFO: 40kHz Bandpass is off\n");
        if (!built) {
            built = std::make_shared<point_grid>();
            built->init(mics, speakers, config);
        } else {
            built->print_set_up();
        }
        const std::shared_ptr<const point_grid> grid = built;
        workspaces.emplace_back(grid);
        volumes.emplace_back(grid);
    }
    const point_grid& grid = *built;

    if (options.live) return run_live(options, mics, speakers, conditioners, workspaces, volumes);

    const std::string hand_file_name = options.file_prefix + "_leap.txt";
    const std::string raw_file_name = options.file_prefix + "_data.raw";
    std::printf("Opening files %s and %s\r\n", hand_file_name.c_str(), raw_file_name.c_str());

    // The preview and the 3D view come from the display module, which a run
    // without them never loads.
    std::unique_ptr<display_stack> display;
    auto display_module = [&]() -> display_stack* {
        if (!display) display = open_display_module(options.verbosity);
        return display.get();
    };

    // The 3D viewers exist only when the 3D view is on; without a display
    // that answers, the toolkit would abort the process at their creation.
    std::unique_ptr<frame_scene> viewer;
    if (view_3d) {
        if (!display_module() || !display_answers(*display, options.verbosity, true, 0)) return 255;
        viewer = display->open_scene(mics, speakers, grid);
    }

    install_sigint_handler();
    write_opencv_version();

    std::FILE* hand_file = std::fopen(hand_file_name.c_str(), "rt");
    std::FILE* raw_file = std::fopen(raw_file_name.c_str(), "rb");
    if (!raw_file) {
        std::printf("I/O Error: Opening file %s\n", raw_file_name.c_str());
        if (hand_file) std::fclose(hand_file);
        return 10;
    }
    if (!hand_file)
        std::printf("WARNING: Can't find file %s ... skipping leap data processing\n",
                    hand_file_name.c_str());

    if (options.verbosity >= 1) {
        // The window toolkit would abort the process at the first image.
        if (!display_module() || !display_answers(*display, options.verbosity, false, 0)) {
            std::fclose(raw_file);
            if (hand_file) std::fclose(hand_file);
            return 255;
        }
    }

    use_checked_beamforming(workspaces);

    std::unique_ptr<h5_dataset_writer> dataset_file = open_dataset_file(options, mics, speakers);
    leap_frame_data hand_record;
    hand_record.dataset_file = dataset_file.get();
    frame_loop_inputs loop;
    loop.raw_file = raw_file;
    loop.raw_file_name = raw_file_name;
    loop.hand_file = hand_file;
    loop.workers = {&conditioners, &workspaces, &volumes};
    loop.hand_record = &hand_record;
    loop.scene = viewer.get();
    loop.mics = &mics;
    loop.speakers = &speakers;
    // Without a preview (verbosity 0) no window and no video, even with -o.
    // -a: the hands of each shown frame's record on its slice.
    if (options.hand_overlay && options.verbosity >= 1) {
        if (!hand_file)
            std::printf("WARNING: -a: no hand file %s, no hands drawn\n", hand_file_name.c_str());
        loop.overlay_hands = hand_file != nullptr;
    }
    std::unique_ptr<frame_preview> preview;
    if (options.verbosity >= 1) {
        preview = display->open_preview(options.video_output ? options.video_file_name : "", options.annotated_video);
        loop.preview = preview.get();
    }
    return run_frame_loop(loop);
}

}  // namespace

int echo_imager_main(int argc, char** argv)
{
    // Line-buffered so that progress lines and the Ctrl-C message, written
    // straight to the descriptor, stay in order when the output is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return run(argc, argv);
    } catch (const fatal_exit& e) {
        std::fflush(stdout);
        return e.status;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "ERROR: %s\n", e.what());
        return 1;
    }
}
