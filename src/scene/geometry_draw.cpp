// The sensor head in the array-frame viewer.
#include <algorithm>
#include <string>

#include <opencv2/viz.hpp>

#include "grid/geometry.h"
#include "scene/viz_conversions.h"

// The window comes by value, but copies of a Viz3d share one viewer, so the widgets appear in the
// caller's window.
void mic_array::draw(cv::viz::Viz3d window)
{
    // A negative num_mics draws nothing, and one above mic_count stops there.
    const int count = std::clamp(num_mics, 0, mic_count);
    for (int i = 0; i < count; ++i) {
        const double x = mics[i].x, y = mics[i].y, z = mics[i].z;
        // A box 2 by 0.5 by 2 units whose upper y face lies at the microphone.
        cv::viz::WCube tile(cv::Point3d(x - 1.0, y, z - 1.0), cv::Point3d(x + 1.0, y - 0.5, z + 1.0), false,
                            cv::viz::Color(0, 255, 0));
        // The true makes the text turn towards the camera.
        cv::viz::WText3D label(std::to_string(i), cv::Point3d(x, y - 3.0, z), 1.0, true,
                               cv::viz::Color(255, 255, 255));
        window.showWidget("Mic " + std::to_string(i), tile, identity_pose);
        // Named by the file's number: two microphones with one number share a label.
        window.showWidget("Text " + std::to_string(mics[i].id), label, identity_pose);
    }
}

void speaker_array::draw(cv::viz::Viz3d window)
{
    const double x = speaker.x, y = speaker.y, z = speaker.z;
    // Viz colours are given as blue, green, red.
    const cv::viz::Color blue(255, 0, 0);
    cv::viz::WCylinder body(cv::Point3d(x, y - 2.0, z), cv::Point3d(x, y + 3.0, z), 4.0, 20, blue);
    // The ring lies on the cylinder's low-y end, facing towards negative y.
    cv::viz::WCircle ring(2.0, cv::Point3d(x, y - 2.0, z), cv::Vec3d(0.0, -1.0, 0.0), 2.0, blue);
    window.showWidget("Speaker 0", body, identity_pose);
    window.showWidget("Speaker c0", ring, identity_pose);
}
