// The beamformer's start-up check of the instruction-set path the processor
// offers: the widest path has to give the portable path's floats bit for bit
// on a small frame built into the program before any recorded frame uses it.
#pragma once

#include <cstddef>

#include "beamform/beamform_kernels.h"
#include "beamform/exact_logf.h"

// How a run's grids beamform.
struct beamform_setting {
    beamform_path path = beamform_path::portable;
    bool vector_logf = false;  // the vector kernels use their own logf
};

// What the check calls; the tests replace them to make a path differ.
struct beamform_check_calls {
    bool (*available)(beamform_path) = beamform_path_available;
    void (*kernel)(beamform_path, const beamform_frame&) = beamform;
    void (*logfs)(beamform_path, const float*, float*, std::size_t) = exact_logfs;
    bool (*vector_logf_allowed)() = vector_logf_matches_library;
};

// First the vector logf (where vector_logf_matches_library() allows it)
// against the C library's logf on a fixed table of values; then, from the
// widest available path down, each path on the built-in 15-ray, 21-depth grid
// and frame against the portable path (env_lin and env_logc, bit for bit).
// Each difference prints a warning naming what differs and what is used
// instead (AVX-512, then AVX2, then portable; the C library's logf). A few
// milliseconds; prints nothing when the widest path agrees.
beamform_setting checked_beamform_setting(const beamform_check_calls& calls = {});
