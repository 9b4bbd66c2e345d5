// Our points and colours as the 3D viewer's types. Included by the drawing
// sources only.
#pragma once

#include <opencv2/viz/types.hpp>

#include "base/vec3.h"

inline cv::Point3d viz_point(vec3f p) { return {double(p.x), double(p.y), double(p.z)}; }

// Every widget of the scene is shown with the identity pose.
inline const cv::Affine3d identity_pose = cv::Affine3d::Identity();
