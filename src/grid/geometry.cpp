/*
 * Supplies the element positions, from a built-in layout or from a file of ';'-separated rows told
 * apart by their first field. Each reader opens the file anew, collects the rows of its own tag,
 * converts their fields and stores the positions less the caller's offset. A file that cannot be
 * opened leaves the present positions in place; a malformed row is printed with its line number
 * and ends in fatal_exit.
 */
#include "grid/geometry.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "base/fatal_exit.h"

vec3f leap_origin;

namespace {

// Built-in head, pitch 3.8 mm. Written as decimal literals so that every
// position is the float nearest to its decimal value.
constexpr float row_x[16] = {30.4f,  26.6f,  22.8f,  19.0f,  15.2f,  11.4f,  7.6f,   3.8f,
                             0.0f,   -3.8f,  -7.6f,  -11.4f, -15.2f, -19.0f, -22.8f, -26.6f};
constexpr float column_z[16] = {-26.6f, -22.8f, -19.0f, -15.2f, -11.4f, -7.6f, -3.8f, 0.0f,
                                3.8f,   7.6f,   11.4f,  15.2f,  19.0f,  22.8f, 26.6f, 30.4f};

// One row of the geometry file, split at ';'.
struct csv_row {
    int line_number;
    std::vector<std::string> fields;  // fields[0] is the tag
};

[[noreturn]] void refuse(const std::string& path, int line_number, const std::string& what)
{
    std::printf("ERROR: %s, line %d: %s\n", path.c_str(), line_number, what.c_str());
    std::fflush(stdout);
    throw fatal_exit(1, what);
}

// The rows of the file carrying `tag`, or false when the file cannot be opened.
bool rows_with_tag(const std::string& path, const std::string& tag, std::vector<csv_row>& rows,
                   bool quiet = false)
{
    std::ifstream file(path);
    if (!file) {
        if (!quiet) std::printf("Could not open the file\n");
        return false;
    }
    std::string line;
    for (int line_number = 1; std::getline(file, line); ++line_number) {
        // getline leaves the '\r' of a CRLF line, which would otherwise stick to the last field,
        // or to the tag of a row without fields.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t end = line.find(';');
        if (line.substr(0, end) != tag) continue;
        csv_row row{line_number, {}};
        std::size_t start = 0;
        while (true) {
            // Empty fields are kept so that field numbers hold: "MIC;5;;30" gives four fields, the
            // third empty. When no ';' is left, substr takes the rest of the line.
            end = line.find(';', start);
            row.fields.push_back(line.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        rows.push_back(std::move(row));
    }
    return true;
}

// Field i of a row, which must be present.
const std::string& field(const std::string& path, const csv_row& row, std::size_t i, const char* name)
{
    // fields[0] exists in every row, since the split pushes at least one field.
    if (i >= row.fields.size())
        refuse(path, row.line_number,
               row.fields[0] + " row ends before its " + name + " field");
    return row.fields[i];
}

int to_int(const std::string& path, const csv_row& row, std::size_t i, const char* name)
{
    const std::string& text = field(path, row, i, name);
    try {
        return std::stoi(text);
    } catch (const std::exception& e) {
        // refuse never returns, so no value is needed after the catch. stoi throws both for text
        // without a leading number and for a number outside int.
        refuse(path, row.line_number,
               std::string("stoi: ") + name + " '" + text + "' is not a 32-bit integer");
    }
}

// An element number, stored as number - 1: INT_MIN has no id.
int to_element_number(const std::string& path, const csv_row& row, std::size_t i)
{
    const int number = to_int(path, row, i, "number");
    if (number == INT_MIN)
        refuse(path, row.line_number,
               "number " + row.fields[i] + " is out of range: element numbers run from " +
                   std::to_string(INT_MIN + 1) + " to " + std::to_string(INT_MAX));
    return number;
}

// A coordinate: stof's number, which must also be finite (stof reads "nan" and
// "inf", which no delay in samples can be made of).
float to_float(const std::string& path, const csv_row& row, std::size_t i, const char* name)
{
    const std::string& text = field(path, row, i, name);
    float value;
    try {
        value = std::stof(text);
    } catch (const std::exception& e) {
        refuse(path, row.line_number,
               std::string("stof: ") + name + " '" + text + "' is not a 32-bit float");
    }
    if (!std::isfinite(value))
        refuse(path, row.line_number, std::string(name) + " '" + text + "' is not a finite number");
    return value;
}

}  // namespace

mic_array::mic_array()
{
    for (int k = 0; k < 16; ++k) mics[k] = {row_x[k], 0.0f, 0.0f, k};
    // Channels 16 ... 31 form the column, one pitch beyond the row's last microphone at x = -26.6;
    // channel 23 takes column_z[7] = 0.0 and so lies in line with the row.
    for (int k = 16; k < 32; ++k) mics[k] = {-30.4f, 0.0f, column_z[k - 16], k};
}

void mic_array::readCSV(vec3f offset, std::string path)
{
    std::vector<csv_row> rows;
    if (!rows_with_tag(path, "MIC", rows)) return;
    int n = 0;
    for (const csv_row& row : rows) {
        // Tested before the write, so a 33rd row never reaches mics[32], one past the end.
        if (n == mic_count)
            refuse(path, row.line_number, "more than 32 MIC rows; the array has 32 channels");
        // Convert in field order: number first, then the coordinates.
        int number = to_element_number(path, row, 1);
        float x = to_float(path, row, 2, "x");
        float z = to_float(path, row, 3, "z");
        // The row's position picks the channel, its number only the id: a first row "MIC;5;12;30"
        // with a zero offset puts {12, plane_y, 30, 4} in mics[0]. Entries beyond the last row
        // keep their former values.
        mics[n] = {x - offset.x, plane_y - offset.y, z - offset.z, number - 1};
        ++n;
    }
}

void speaker_array::readCSV(vec3f offset, std::string path)
{
    std::vector<csv_row> rows;
    if (!rows_with_tag(path, "SP", rows)) return;
    // Tested before a field is converted, so a file with two SP rows leaves the speaker as it was.
    if (rows.size() > 1)
        refuse(path, rows[1].line_number, "a second SP row; the array has one speaker");
    for (const csv_row& row : rows) {
        int number = to_element_number(path, row, 1);
        float x = to_float(path, row, 2, "x");
        float y = to_float(path, row, 3, "y");
        float z = to_float(path, row, 4, "z");
        plane_y = y;
        speaker = {x - offset.x, y - offset.y, z - offset.z, number - 1};
    }
}

void readCSV(vec3f offset, std::string path)
{
    std::vector<csv_row> rows;
    if (!rows_with_tag(path, "LEAP", rows)) return;
    for (const csv_row& row : rows) {
        to_int(path, row, 1, "number");  // checked, not kept
        float x = to_float(path, row, 2, "x");
        float y = to_float(path, row, 3, "y");
        float z = to_float(path, row, 4, "z");
        leap_origin = {x - offset.x, y - offset.y, z - offset.z};
    }
}

int geometry_row_count(const std::string& path)
{
    std::size_t count = 0;
    for (const char* tag : {"MIC", "SP", "LEAP"}) {
        std::vector<csv_row> rows;
        if (!rows_with_tag(path, tag, rows, true)) return -1;
        // Rows are counted by tag alone and their fields are not converted, so a count does not
        // promise that the readers accept them.
        count += rows.size();
    }
    return count > INT_MAX ? INT_MAX : int(count);
}
