/*
 * Turns a hand-tracking record into one text line and back. Writer and reader walk the fields in
 * the same order, so a change to one needs the same change in the other: the two frame fields,
 * then 25 tokens for the left hand and 25 for the right.
 */
#include "leap_record.h"

#include <initializer_list>

namespace {

void write_hand(std::FILE* file, const leap_hand_data_t& hand)
{
    std::fprintf(file, "%u ;", hand.id);
    for (const float* v : {hand.elbow, hand.wrist, hand.palm})
        for (int i = 0; i < 3; ++i) std::fprintf(file, "%f ;", double(v[i]));
    for (const auto& tip : hand.tips)
        for (float v : tip) std::fprintf(file, "%f ;", double(v));
}

bool read_unsigned(std::FILE* file, uint32_t& value)
{
    unsigned v;
    // The leading space skips any whitespace, including the line end left by the record before.
    if (std::fscanf(file, " %u ;", &v) != 1) return false;
    // Assigned only after a successful read, so a failed token leaves the caller's field as it
    // was.
    value = v;
    return true;
}

bool read_float(std::FILE* file, float& value)
{
    float v;
    if (std::fscanf(file, " %f ;", &v) != 1) return false;
    value = v;
    return true;
}

// tokens runs on across both hands and rises only after a successful read, so after a failure it
// is the index of the token that failed: 27 is the right hand's id.
bool read_hand(std::FILE* file, leap_hand_data_t& hand, int& tokens)
{
    if (!read_unsigned(file, hand.id)) return false;
    ++tokens;
    for (float* v : {hand.elbow, hand.wrist, hand.palm})
        for (int i = 0; i < 3; ++i) {
            if (!read_float(file, v[i])) return false;
            ++tokens;
        }
    for (auto& tip : hand.tips)
        for (float& v : tip) {
            if (!read_float(file, v)) return false;
            ++tokens;
        }
    return true;
}

}  // namespace

void write_leap_record(std::FILE* file, const leap_frame_data_t& record)
{
    std::fprintf(file, "%u ;%u ;", record.frame_id, record.hand_count);
    write_hand(file, record.left);
    write_hand(file, record.right);
    std::fputs("\r\n", file);
}

bool read_leap_record(std::FILE* file, leap_frame_data_t& record)
{
    int tokens = 0;
    return read_leap_record(file, record, tokens);
}

bool read_leap_record(std::FILE* file, leap_frame_data_t& record, int& tokens)
{
    tokens = 0;
    if (!read_unsigned(file, record.frame_id)) return false;
    ++tokens;
    if (!read_unsigned(file, record.hand_count)) return false;
    ++tokens;
    return read_hand(file, record.left, tokens) && read_hand(file, record.right, tokens);
}
