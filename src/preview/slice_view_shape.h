// The shape of a slice's top view (frame_volume::get_hcut): the fan of rays
// un-warped into a trapezoid, the near plane at the top. One place for the
// mapping between grid indices and the view's pixels.
#pragma once

#include <opencv2/core/types.hpp>

#include "base/vec3.h"

class frame_volume;

struct slice_view_shape {
    int rows = 0;        // pixels from the near plane to the far one
    int cols = 0;        // pixels across the far plane
    float inset = 0.0f;  // pixels from the left edge to the near plane's first ray, top row
    float pix = 0.0f;    // mm per pixel

    // Columns of row i left of the first ray, and the width the rays span.
    float left(int i) const { return (1.0f - float(i) / float(rows)) * inset; }
    float width(int i) const { return float(cols) - 2.0f * left(i); }
};

// The top view's shape for slice iz of `volume` (x_steps and y_steps at least 1).
slice_view_shape slice_view_of(const frame_volume& volume, int iz);

// Pixel (column, row) of fractional grid indices (ix, iy; iz is ignored) in
// the top view: ray ix and depth iy where the view samples them.
cv::Point2f slice_pixel(const frame_volume& volume, const slice_view_shape& shape, vec3f idx);
