// The 3D scenes of a frame: composed into a viewer by id (compose_*), then
// shown until the user leaves the viewer (draw_*, which also spin). The
// array-frame scene goes to the viewer "Array", the grid-index scene to
// "Array by index". Main thread only.
#pragma once

class leap_frame_data;
class mic_array;
class frame_volume;
class point_grid;
class speaker_array;
namespace cv::viz {
class Viz3d;
}

// Clears the window, then: axes "Coordinate Widget" (scale 100), markers
// "x_plus", "y_plus", "z_plus", microphones, speaker, outline, voxels of
// env_logc above grey 20 on the scale 20 ln(norm_max + 1), and the hands.
void compose_all(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
                 leap_frame_data& hands, float norm_max);
void compose_all(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
                 float norm_max);
// Clears the window, then in grid indices: axes and markers as above, outline,
// voxels ("Cubes_<n>") and the hands; no microphones and no speaker.
void compose_all_cubic(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
                       leap_frame_data& hands, float norm_max);
void compose_all_cubic(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
                       float norm_max);

// Composes, then runs the viewer's event loop until the user leaves it.
void draw_all(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
              leap_frame_data& hands, float norm_max);
void draw_all(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
              float norm_max);
void draw_all_cubic(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
                    leap_frame_data& hands, float norm_max);
void draw_all_cubic(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers, const frame_volume& volume,
                    float norm_max);

// The view before the first frame: microphones, speaker and the grid's outline
// (not cleared first).
void compose_start_up_view(cv::viz::Viz3d& window, mic_array& mics, speaker_array& speakers,
                           const point_grid& grid);
