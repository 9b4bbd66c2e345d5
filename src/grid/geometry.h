// Positions of the array's elements in the array frame (millimetres; x lateral,
// y along the viewing direction, the imaged volume at negative y; z height),
// the built-in 32-microphone head, and the readers of the geometry CSV file.
#pragma once

#include <string>

#include "base/vec3.h"
#include "signal/channel_tables.h"

namespace cv::viz {
class Viz3d;
}

struct array_element {
    float x = 0.0f;  // mm
    float y = 0.0f;  // mm
    float z = 0.0f;  // mm
    int id = 0;      // number in the file minus one (0-based)
};

class mic_array {
public:
    array_element mics[mic_count];  // entry k belongs to data channel k
    float plane_y = 0.0f;           // mm; common y of the microphone plane
    int tx_index = 0;               // transmitting speaker entry; always 0
    int num_mics = mic_count;
    float samples_per_mm = 0.55976677f;  // 192 kHz / 343 m/s, round-trip path mm -> samples

    mic_array();  // the built-in layout

    // Replaces mics[n] with the n-th "MIC" row of the file (x, z; y = plane_y).
    void readCSV(vec3f offset, std::string path);

// Rows of the geometry file that the three readers take ("MIC", "SP" and
// "LEAP"); -1 when the file cannot be opened. Prints nothing.
int geometry_row_count(const std::string& path);

    // Into the array-frame viewer: every microphone as a green tile ("Mic <i>")
    // and a white label with its list position ("Text <id>"). Does not clear
    // the window (scene/geometry_draw.cpp).
    void draw(cv::viz::Viz3d window);
};

class speaker_array {
public:
    array_element speaker{0.0f, -3.0f, 10.0f, 0};
    float plane_y = -3.0f;  // mm; the speaker's y as read, before the offset

    // Replaces the speaker from the file's "SP" row.
    void readCSV(vec3f offset, std::string path);

// Rows of the geometry file that the three readers take ("MIC", "SP" and
// "LEAP"); -1 when the file cannot be opened. Prints nothing.
int geometry_row_count(const std::string& path);

    // Into the array-frame viewer: a blue cylinder along y ("Speaker 0") and a
    // blue ring at its -y end ("Speaker c0"). Does not clear the window.
    void draw(cv::viz::Viz3d window);
};

// The hand tracker's position from the file's "LEAP" row; zero until read.
extern vec3f leap_origin;

// A tracker position (tracker frame, mm) in the array frame: y and z flip.
// The tracker's own position (leap_origin) is deliberately not applied: the
// dataset's labels and the preview's markers use the hand positions exactly
// as recorded, so that labels stay comparable with datasets exported before.
inline vec3f tracker_to_array(const float p[3]) { return {p[0], -p[1], -p[2]}; }

// Fills leap_origin from the "LEAP" row (a later row overwrites an earlier one).
void readCSV(vec3f offset, std::string path);

// Rows of the geometry file that the three readers take ("MIC", "SP" and
// "LEAP"); -1 when the file cannot be opened. Prints nothing.
int geometry_row_count(const std::string& path);
