// overlay_calibration.yaml: an optional OpenCV file storage in the working
// directory with a Settings map holding Overlay_Upscale (real) and
// Overlay_Offset (integer). Nothing images with these values; they are read
// and kept on the grid.
#pragma once

#include <string>

constexpr const char* overlay_calibration_file = "overlay_calibration.yaml";

// Largest overlay file accepted, bytes.
constexpr std::size_t overlay_file_limit = 64 * 1024;

// Reads the file at `path` when it exists. No Settings node: upscale 1.0,
// offset 0. Otherwise each key sets its value, an absent key gives 0; a key
// that holds no number (or a float cannot hold), or a Settings node that is no
// map, prints a warning and counts as absent. A missing file
// leaves both values as they are. A file that is not a well-formed YAML or XML
// file storage ends the run (fatal_exit 12, message on standard output), and
// so does an offset beyond an int.
void read_overlay_calibration(const char* path, float& upscale, int& offset);

// True when `text` has the plain shape of an OpenCV file storage that the
// reader above accepts, so that it can be handed to OpenCV's parsers:
// YAML: a "%YAML:1.x" (or "%YAML 1.x") line, an optional "---" line, then
//   block maps of "name: value" / "name:" lines indented by blanks, values
//   decimal numbers (as OpenCV reads them: an 'E' exponent only after a
//   decimal point, an integer within an int), words of letters, digits and
//   "_.+-" that start with a letter or '_', or double-quoted text without
//   quotes or backslashes;
//   comments on lines of their own, or from " #" on after a key, a number
//   or a quoted text;
// XML: an <?xml version="1.0"?> line, then one <opencv_storage> element of
//   nested elements holding values as above (numbers and words).
// Printable ASCII and line ends ("\n" or "\r\n") only, at most
// overlay_file_limit bytes. Otherwise false and
// `why` tells the first thing that is wrong.
bool is_plain_file_storage(const std::string& text, std::string& why);
