// The beamforming grid's configuration file: eight numbers, one per line,
// each optionally followed by a '#' comment.
#pragma once

class gridConfig {
public:
    int distance_type = 0;  // 0 point-to-point, 1 point-to-plane delays
    bool use_log = false;   // preview shows the log-compressed plane
    float x_min = 0.0f;     // mm; x of the first ray column on the near plane
    float z_min = 0.0f;     // mm; z of the first ray row on the near plane
    float xz_step = 0.0f;   // mm; ray spacing on the near plane, x and z
    float y_start = 0.0f;   // mm; y of the near plane
    float y_range = 0.0f;   // mm; depth of the volume along y
    float y_step = 0.0f;    // mm; depth increment per step

    // Reads the file; a file that cannot be opened or whose numbers cannot be
    // read ends the run (fatal_exit 11) after a message on standard output.
    void fromFile(const char* path);
};
