#include "scene/voxel_pass.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace {

// From one cell to the next when `count` cells span first ... last; none for a single cell.
vec3f step_between(vec3f first, vec3f last, int count)
{
    if (count <= 1) return {};
    const vec3f span = last - first;
    const float gaps = float(count - 1);
    return {span.x / gaps, span.y / gaps, span.z / gaps};
}

}  // namespace

void voxel_pass(const voxel_volume& volume, float maximum, uint8_t threshold,
                const std::function<voxel_plane(int iy)>& plane_at,
                const std::function<void(const voxel&)>& emit)
{
    const int nx = volume.x_steps;
    const int nz = volume.z_steps;
    if (nx <= 0 || nz <= 0 || volume.y_steps <= 0 || !(maximum > 0.0f)) return;

    cv::Mat grey(nx, nz, CV_8UC1);  // row ix, column iz
    // The JET colour of every grey level, mapped once per pass: the same
    // colours as mapping each plane, without rebuilding the map per plane.
    cv::Mat levels(1, 256, CV_8UC1), jet;
    for (int level = 0; level < 256; ++level) levels.at<uint8_t>(0, level) = uint8_t(level);
    cv::applyColorMap(levels, jet, cv::COLORMAP_JET);
    int number = 0;
    for (int iy = 0; iy < volume.y_steps; ++iy) {
        for (int ix = 0; ix < nx; ++ix) {
            for (int iz = 0; iz < nz; ++iz) {
                float v = std::fabs(volume.planes[ix + iz * nx][iy]);
                v = std::isnan(v) ? 0.0f : std::min(v, maximum);  // no level for a value that is none
                const float level = std::min(std::floor(256.0f * v / maximum), 255.0f);
                grey.at<uint8_t>(ix, iz) = uint8_t(level);
            }
        }
        cv::blur(grey, grey, cv::Size(3, 3), cv::Point(-1, -1));

        const voxel_plane plane = plane_at(iy);
        const vec3f dx = step_between(plane.c0, plane.cx, nx);
        const vec3f dz = step_between(plane.c0, plane.cz, nz);
        const float hx = 0.25f * dx.x;
        const float hy = 0.0625f * dx.x;
        for (int ix = 0; ix < nx; ++ix) {
            for (int iz = 0; iz < nz; ++iz) {
                const uint8_t level = grey.at<uint8_t>(ix, iz);
                if (level <= threshold) continue;
                const vec3f p = plane.c0 + dx * float(ix) + dz * float(iz);
                const cv::Vec3b bgr = jet.at<cv::Vec3b>(0, level);
                emit(voxel{number, ix, iz, iy, {p.x - hx, p.y - hy, p.z - hx}, {p.x + hx, p.y + hy, p.z + hx},
                           level, bgr[0], bgr[1], bgr[2]});
                ++number;
            }
        }
    }
}
