/*
 * Checks the text form of hand-tracking records: the exact bytes written, what a read does with
 * whole, cut and malformed lines, the class derived from the hand ids, and the object that reads
 * one record per frame and warns when the records run out. The helpers build a record, turn it
 * into a line with write_leap_record and put text into a temporary file, so a round trip goes from
 * record to line to file and back. The tests with cut or malformed lines read into a record that
 * already holds known values, which tells a field left alone from one overwritten.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "export/leap_frame_data.h"
#include "leap_record.h"

namespace {

// The 24 floats of a hand in file order: elbow, wrist, palm, then the five tips.
std::vector<float*> hand_floats(leap_hand_data_t& h)
{
    // The pointers lead into h itself, so callers can write through them as well as read, and they
    // are valid only as long as h is. The order gives 3 * 3 joint floats and then 5 * 3 tip
    // floats, so index 9 is the first tip's x.
    std::vector<float*> f;
    for (float* v : {h.elbow, h.wrist, h.palm})
        for (int i = 0; i < 3; ++i) f.push_back(&v[i]);
    for (int t = 0; t < 5; ++t)
        for (int i = 0; i < 3; ++i) f.push_back(&h.tips[t][i]);
    return f;
}

// A record whose every field differs; floats are multiples of 1/8 and thus
// exact at six decimals.
leap_frame_data_t distinct_record(float offset = 0.0f)
{
    leap_frame_data_t r{};
    // Above the largest signed 32-bit value, so a signed conversion on writing or reading would
    // show. The right id below is the largest unsigned 32-bit value for the same reason.
    r.frame_id = 4000000000u;
    r.hand_count = 2;
    r.left.id = 17;
    r.right.id = 4294967295u;
    r.left.finger_count = 5;
    r.right.finger_count = 5;
    // k runs on from the left hand to the right, so no float repeats: with offset 0 the left hand
    // starts at (0 - 20) * 1.125 = -22.5 and the right one at (24 - 20) * 1.125 = 4.5. An offset
    // of 100 shares no value with offset 0, because 100 is no multiple of 1.125.
    int k = 0;
    for (float* v : hand_floats(r.left)) *v = offset + float(k++ - 20) * 1.125f;
    for (float* v : hand_floats(r.right)) *v = offset + float(k++ - 20) * 1.125f;
    return r;
}

std::string file_text(std::FILE* f)
{
    std::string text;
    // A stream needs a repositioning call between writing and reading, so this does more than go
    // back to the start.
    std::rewind(f);
    int ch;
    while ((ch = std::fgetc(f)) != EOF) text.push_back(char(ch));
    return text;
}

// tmpfile opens in binary mode, so the CR LF arrives here untranslated. The file vanishes on
// fclose, hence the text is copied out first.
std::string written_line(const leap_frame_data_t& r)
{
    std::FILE* f = std::tmpfile();
    write_leap_record(f, r);
    std::string text = file_text(f);
    std::fclose(f);
    return text;
}

// A file holding `text`, positioned at its start.
std::FILE* file_with(const std::string& text)
{
    // The caller owns the stream and has to close it.
    std::FILE* f = std::tmpfile();
    std::fputs(text.c_str(), f);
    std::rewind(f);
    return f;
}

// Taken by value because hand_floats needs a modifiable record; the pointers below lead into these
// copies. Finger counts are left out, since the text does not carry them. Floats are compared
// exactly, without a tolerance.
void expect_same_fields(leap_frame_data_t a, leap_frame_data_t b)
{
    EXPECT_EQ(a.frame_id, b.frame_id);
    EXPECT_EQ(a.hand_count, b.hand_count);
    EXPECT_EQ(a.left.id, b.left.id);
    EXPECT_EQ(a.right.id, b.right.id);
    std::vector<float*> fa = hand_floats(a.left), fb = hand_floats(b.left);
    for (float* v : hand_floats(a.right)) fa.push_back(v);
    for (float* v : hand_floats(b.right)) fb.push_back(v);
    for (std::size_t i = 0; i < fa.size(); ++i) EXPECT_EQ(*fa[i], *fb[i]) << "float " << i;
}

}  // namespace

// The count is 3 leading tokens, 24 left floats, the right id and 24 right floats: 3 + 24 + 1 + 24
// = 52.
TEST(LeapRecordText, EmptyRecordIsFiftyTwoZeroTokensEndingInCrLf)
{
    std::string expected = "0 ;0 ;0 ;";
    for (int i = 0; i < 24; ++i) expected += "0.000000 ;";
    expected += "0 ;";
    for (int i = 0; i < 24; ++i) expected += "0.000000 ;";
    expected += "\r\n";
    EXPECT_EQ(written_line(leap_frame_data_t{}), expected);
}

TEST(LeapRecordText, TokensFollowTheFieldOrder)
{
    const leap_frame_data_t r = distinct_record();
    std::string line = written_line(r);
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    line.resize(line.size() - 2);

    std::vector<std::string> tokens;
    for (std::size_t start = 0; start < line.size();) {
        const std::size_t end = line.find(" ;", start);
        // The assertion leaves the test when no separator is found; otherwise npos + 2 would wrap
        // round to a small start and the loop would go back over the line.
        ASSERT_NE(end, std::string::npos) << "every token ends in \" ;\"";
        tokens.push_back(line.substr(start, end - start));
        start = end + 2;
    }
    // Left float i is token 3 + i and right float i is token 28 + i. Left wrist x is float 3, so
    // token 6 holds (3 - 20) * 1.125 = -19.125.
    ASSERT_EQ(tokens.size(), 52u);
    EXPECT_EQ(tokens[0], "4000000000");
    EXPECT_EQ(tokens[1], "2");
    EXPECT_EQ(tokens[2], "17");
    EXPECT_EQ(tokens[3], "-22.500000");   // left elbow x
    EXPECT_EQ(tokens[6], "-19.125000");   // left wrist x
    EXPECT_EQ(tokens[9], "-15.750000");   // left palm x
    EXPECT_EQ(tokens[12], "-12.375000");  // left thumb x
    EXPECT_EQ(tokens[26], "3.375000");    // left pinky z
    EXPECT_EQ(tokens[27], "4294967295");  // right id
    EXPECT_EQ(tokens[28], "4.500000");    // right elbow x
    EXPECT_EQ(tokens[51], "30.375000");   // right pinky z
}

TEST(LeapRecordText, RoundTripKeepsEveryFieldButFingerCount)
{
    const leap_frame_data_t written = distinct_record();
    std::FILE* f = file_with(written_line(written));
    leap_frame_data_t read{};
    EXPECT_TRUE(read_leap_record(f, read));
    std::fclose(f);
    expect_same_fields(read, written);
    // The source record had 5 here; the line has no token for it, so the zero of the fresh record
    // is what remains.
    EXPECT_EQ(read.left.finger_count, 0u);
    EXPECT_EQ(read.right.finger_count, 0u);
}

TEST(LeapRecordText, RoundTripRoundsToSixDecimals)
{
    leap_frame_data_t written{};
    written.left.palm[0] = 123.4567891f;
    written.right.tips[4][2] = -0.0000004f;
    std::FILE* f = file_with(written_line(written));
    leap_frame_data_t read{};
    EXPECT_TRUE(read_leap_record(f, read));
    std::fclose(f);
    EXPECT_EQ(read.left.palm[0], 123.456787f);  // "123.456787"
    // Negative zero compares equal to zero, so the sign in the text does not matter here.
    EXPECT_EQ(read.right.tips[4][2], 0.0f);     // "-0.000000"
}

TEST(LeapRecordText, RecordsReadInFileOrderThenEndOfFileLeavesTheRecord)
{
    const leap_frame_data_t first = distinct_record(0.0f);
    const leap_frame_data_t second = distinct_record(100.0f);
    std::FILE* f = file_with(written_line(first) + written_line(second));
    leap_frame_data_t read{};
    EXPECT_TRUE(read_leap_record(f, read));
    expect_same_fields(read, first);
    EXPECT_TRUE(read_leap_record(f, read));
    expect_same_fields(read, second);
    EXPECT_FALSE(read_leap_record(f, read));
    expect_same_fields(read, second);
    std::fclose(f);
}

TEST(LeapRecordText, ShortFileFillsTheFieldsBeforeTheCutOnly)
{
    const leap_frame_data_t old_values = distinct_record(0.0f);
    const leap_frame_data_t new_values = distinct_record(100.0f);
    // Cut the line after its 10th token (left palm y is the last complete one).
    std::string line = written_line(new_values);
    std::size_t cut = 0;
    // Each pass moves cut just past the next separator. Eleven passes keep frame id, hand count,
    // left id, elbow, wrist and two palm floats: 3 + 3 + 3 + 2 = 11, so palm[1] is new and palm[2]
    // old.
    for (int i = 0; i < 11; ++i) cut = line.find(" ;", cut) + 2;
    std::FILE* f = file_with(line.substr(0, cut));

    leap_frame_data_t read = old_values;
    EXPECT_FALSE(read_leap_record(f, read));
    std::fclose(f);
    EXPECT_EQ(read.frame_id, new_values.frame_id);
    EXPECT_EQ(read.left.palm[1], new_values.left.palm[1]);
    EXPECT_EQ(read.left.palm[2], old_values.left.palm[2]);
    EXPECT_EQ(read.right.palm[0], old_values.right.palm[0]);
    EXPECT_EQ(read.right.id, old_values.right.id);
}

// The tokens a cut line gave, and the id tokens' places: a cut just before
// a hand's id keeps the old id, a cut just after it gives the new one.
TEST(LeapRecordText, TokensReadCountTheFieldsFilledInFileOrder)
{
    const leap_frame_data_t old_values = distinct_record(0.0f);
    leap_frame_data_t new_values = distinct_record(100.0f);
    // Both ids must differ from those of old_values (17 and 4294967295), or the checks below could
    // not tell a kept id from a new one.
    new_values.left.id = 18;
    new_values.right.id = 19;
    const std::string line = written_line(new_values);
    for (int kept : {0, 2, leap_left_id_token, leap_left_id_token + 1, leap_right_id_token,
                     leap_right_id_token + 1, 51, 52}) {
        std::size_t cut = 0;
        for (int i = 0; i < kept; ++i) cut = line.find(" ;", cut) + 2;
        // The whole line keeps its CR LF, while a cut one ends right after a separator; kept == 0
        // gives an empty file.
        std::FILE* f = file_with(kept == 52 ? line : line.substr(0, cut));
        leap_frame_data_t read = old_values;
        // Starts at a value no count can have, so the 0 expected for the empty file must come from
        // the call.
        int tokens = -1;
        EXPECT_EQ(read_leap_record(f, read, tokens), kept == 52) << kept;
        std::fclose(f);
        EXPECT_EQ(tokens, kept);
        // The token constants are zero-based positions, so a token is among the first `kept` ones
        // when kept is greater than its position.
        EXPECT_EQ(read.left.id, kept > leap_left_id_token ? new_values.left.id : old_values.left.id) << kept;
        EXPECT_EQ(read.right.id, kept > leap_right_id_token ? new_values.right.id : old_values.right.id) << kept;
    }
}

TEST(LeapRecordText, MalformedTokenIsReportedAndLaterFieldsKeepTheirValues)
{
    const leap_frame_data_t old_values = distinct_record(0.0f);
    // The bad token stands where left elbow x belongs. Reading stops there: the valid 0.000000
    // after it must not reach elbow[1], which keeps its old -21.375.
    std::FILE* f = file_with("1 ;0 ;0 ;abc ;0.000000 ;\r\n");
    leap_frame_data_t read = old_values;
    EXPECT_FALSE(read_leap_record(f, read));
    std::fclose(f);
    EXPECT_EQ(read.frame_id, 1u);
    EXPECT_EQ(read.left.id, 0u);
    EXPECT_EQ(read.left.elbow[0], old_values.left.elbow[0]);
    EXPECT_EQ(read.left.elbow[1], old_values.left.elbow[1]);
}

TEST(FrameClass, IsLeftPlusTwiceRightByNonZeroIds)
{
    struct {
        uint32_t hand_count, left_id, right_id;
        int expected;
    } cases[] = {
        {0, 0, 0, 0}, {1, 5, 0, 1}, {1, 0, 9, 2}, {2, 5, 9, 3},
        {3, 0, 0, 0},  // more than two hands: both slots empty
    };
    for (const auto& c : cases) {
        leap_frame_data_t r{};
        r.hand_count = c.hand_count;
        r.left.id = c.left_id;
        r.right.id = c.right_id;
        r.left.palm[0] = 50.0f;  // positions do not matter
        // The result follows the ids and not hand_count: one hand with only a right id gives 0 + 2
        // * 1 = 2, and a count of 3 with both ids zero gives 0.
        EXPECT_EQ(frame_class(r), c.expected) << c.left_id << " " << c.right_id;
    }
}

TEST(HandRecordReader, NewRecordObjectIsAllZero)
{
    leap_frame_data d;
    const leap_frame_data_t zero{};
    // The cast limits the comparison to the plain record inside the object; the counters and label
    // file pointers it adds are checked one by one below.
    EXPECT_EQ(std::memcmp(static_cast<leap_frame_data_t*>(&d), &zero, sizeof zero), 0);
    EXPECT_EQ(d.export_count, 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d.n_checked[i], 0);
        EXPECT_EQ(d.n_unchecked[i], 0);
    }
    EXPECT_EQ(d.f_labels, nullptr);
    EXPECT_EQ(d.f_labels_no_check, nullptr);
}

TEST(HandRecordReader, FileShorterThanRecordingWarnsOnceAndKeepsTheLastRecord)
{
    const leap_frame_data_t first = distinct_record(0.0f);
    const leap_frame_data_t second = distinct_record(100.0f);
    std::FILE* f = file_with(written_line(first) + written_line(second));
    leap_frame_data d;

    testing::internal::CaptureStdout();
    d.read_record(f, 0);
    d.read_record(f, 1);
    // The first capture has to end before the next one starts, as GoogleTest allows one stdout
    // capture at a time.
    const std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_EQ(quiet, "");
    expect_same_fields(d, second);

    testing::internal::CaptureStdout();
    // Four reads fail, but the exact match below allows a single warning, and it names frame 2,
    // the first without a record.
    for (int frame = 2; frame < 6; ++frame) d.read_record(f, frame);
    const std::string out = testing::internal::GetCapturedStdout();
    std::fclose(f);
    EXPECT_EQ(out, "WARNING: no hand-tracking record for frame 2, later frames keep the last record\n");
    expect_same_fields(d, second);
}

TEST(HandRecordReader, TruncatedLineWarnsAtItsFrameAndFillsWhatItHolds)
{
    const leap_frame_data_t first = distinct_record(0.0f);
    std::string cut_line = written_line(distinct_record(100.0f));
    // Leaves "4000000000 ;", so the read for frame 1 fills one field and fails at the next. The
    // read for frame 2 finds nothing more and must stay silent.
    cut_line.resize(cut_line.find(" ;") + 2);  // frame_id only
    std::FILE* f = file_with(written_line(first) + cut_line);
    leap_frame_data d;

    testing::internal::CaptureStdout();
    d.read_record(f, 0);
    d.read_record(f, 1);
    d.read_record(f, 2);
    const std::string out = testing::internal::GetCapturedStdout();
    std::fclose(f);
    EXPECT_EQ(out, "WARNING: no hand-tracking record for frame 1, later frames keep the last record\n");
    EXPECT_EQ(d.frame_id, 4000000000u);  // both lines carry it
    // The cut line came from the record with offset 100, so the first record's palm shows that
    // nothing beyond the cut was changed.
    EXPECT_EQ(d.left.palm[0], first.left.palm[0]);
}
