// The tracked hands as stick skeletons in the 3D viewers.
#include <vector>

#include <opencv2/viz.hpp>

#include "export/leap_frame_data.h"
#include "grid/frame_volume.h"
#include "scene/scene_geometry.h"
#include "scene/viz_conversions.h"

namespace {

// Shows a present hand's seven lines under `ids`; `place` maps an
// array-frame point into the window's frame.
template <typename placement>
void draw_hand(cv::viz::Viz3d& window, const leap_hand_data_t& hand, const hand_line_ids& ids, placement place)
{
    if (hand.id == 0) return;
    const hand_skeleton lines = hand_lines(hand);
    std::vector<cv::viz::WLine> widgets;
    widgets.reserve(lines.size());
    for (const line_segment& line : lines)
        widgets.emplace_back(viz_point(place(line.from)), viz_point(place(line.to)), cv::viz::Color(255, 255, 255));
    for (std::size_t i = 0; i < widgets.size(); ++i) window.showWidget(ids[i], widgets[i], identity_pose);
}

}  // namespace

void leap_frame_data::draw(cv::viz::Viz3d& window)
{
    const auto in_array_frame = [](vec3f p) { return p; };
    draw_hand(window, left, left_hand_ids, in_array_frame);
    draw_hand(window, right, right_hand_ids, in_array_frame);
}

void leap_frame_data::draw_cubic(cv::viz::Viz3d& window, const frame_volume& volume)
{
    const auto by_index = [&volume](vec3f p) {
        vec3f index;
        volume.grid().get_array_index(p, index);
        return index;
    };
    draw_hand(window, left, left_hand_index_ids, by_index);
    draw_hand(window, right, right_hand_index_ids, by_index);
}
