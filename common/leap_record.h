// The hand-tracking record stored beside every frame: 54 consecutive 4-byte
// fields, positions in millimetres in the tracker's own frame. One text line
// per frame in <prefix>_leap.txt.
#pragma once

#include <cstdint>
#include <cstdio>

struct leap_hand_data_t {
    uint32_t id;            // tracker's hand id; 0 means the slot is empty
    float elbow[3];         // x, y, z
    float wrist[3];
    float palm[3];
    uint32_t finger_count;  // 5 when filled from the tracker; not stored in the file
    float tips[5][3];       // thumb, index, middle, ring, pinky; x, y, z each
};
static_assert(sizeof(leap_hand_data_t) == 26 * 4, "a hand is 26 four-byte fields");

struct leap_frame_data_t {
    uint32_t frame_id;    // low 32 bits of the tracker's frame id; 0: no frame seen
    uint32_t hand_count;  // hands the tracker reported
    leap_hand_data_t left;
    leap_hand_data_t right;
};
static_assert(sizeof(leap_frame_data_t) == 54 * 4, "a record is 54 four-byte fields");

// 0 none, 1 left, 2 right, 3 both; a slot holds a hand when its id is not 0.
inline int frame_class(const leap_frame_data_t& r)
{
    return (r.left.id != 0 ? 1 : 0) + (r.right.id != 0 ? 2 : 0);
}

// Writes one line of 52 tokens ("%u ;" / "%f ;") and "\r\n".
void write_leap_record(std::FILE* file, const leap_frame_data_t& record);

// Reads the next line's 52 tokens into record. Fields the file does not fill
// keep their values; finger_count is never touched. Returns false when the
// record could not be read completely (end of file or a malformed token).
bool read_leap_record(std::FILE* file, leap_frame_data_t& record);
// The same, with the number of tokens filled (in file order; 52 for a
// complete record) in `tokens`.
bool read_leap_record(std::FILE* file, leap_frame_data_t& record, int& tokens);
// The token of each hand's id in a record's line.
constexpr int leap_left_id_token = 2;
constexpr int leap_right_id_token = 27;
