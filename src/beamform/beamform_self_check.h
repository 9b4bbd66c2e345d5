// The beamformer's start-up choice of instruction-set path: every path the
// processor offers has to give the portable path's floats bit for bit on a
// small frame built into the program, and of those that do, the one that is
// fastest here on a short timed frame is used (the widest is not always the
// fastest: a 64-byte load that crosses a cache line can cost more than two
// 32-byte loads that do not).
//
// ECHO_IMAGER_BEAMFORMER=portable|avx2|avx512 forces a path (still checked);
// ECHO_IMAGER_BEAMFORMER_REPORT=1 prints the chosen path and the timings on
// the error stream. Neither changes any result: every path gives the same floats.
#pragma once

#include <cstddef>

#include "beamform/beamform_kernels.h"
#include "beamform/exact_logf.h"

// How a run's grids beamform.
struct beamform_setting {
    beamform_path path = beamform_path::portable;
    bool vector_logf = false;  // the vector kernels use their own logf
    bool forced = false;       // path named by ECHO_IMAGER_BEAMFORMER
    // Per path (index int(beamform_path)): the quickest of the timed runs,
    // seconds, or a negative value for a path not timed.
    double seconds[3] = {-1.0, -1.0, -1.0};
};

// The path named by ECHO_IMAGER_BEAMFORMER's value (as in the names above,
// also beamform_path_name's, any case); false for a missing, empty, "auto"
// or unknown value (unknown is set true).
bool beamform_path_named(const char* value, beamform_path& path, bool& unknown);

// Seconds the tiles of `frame` take on `path`: the quickest of a few runs.
double time_beamform_tiles(beamform_path path, const beamform_frame& frame);

const char* beamform_request_from_environment();
bool beamform_report_from_environment();

// What the check calls; the tests replace them to make a path differ.
struct beamform_check_calls {
    bool (*available)(beamform_path) = beamform_path_available;
    void (*kernel)(beamform_path, const beamform_frame&) = beamform;
    void (*logfs)(beamform_path, const float*, float*, std::size_t) = exact_logfs;
    bool (*vector_logf_allowed)() = vector_logf_matches_library;
    double (*seconds)(beamform_path, const beamform_frame&) = time_beamform_tiles;
    const char* (*requested)() = beamform_request_from_environment;  // ECHO_IMAGER_BEAMFORMER
    bool (*report)() = beamform_report_from_environment;             // ECHO_IMAGER_BEAMFORMER_REPORT
};

// First the vector logf (where vector_logf_matches_library() allows it)
// against the C library's logf on a fixed table of values; then every
// available path on the built-in 15-ray, 21-depth grid and frame against the
// portable path (env_lin and env_logc, bit for bit); each difference prints a
// warning naming what differs. Then the forced path if it passed, else the
// fastest of the paths that passed (portable included) on a timed grid of
// 32 neighbouring rays. A few milliseconds; prints nothing on standard
// output when every path agrees.
beamform_setting checked_beamform_setting(const beamform_check_calls& calls = {});
