/*
 * Reads two overlay settings from a small YAML or XML file through OpenCV, but first checks the
 * text against a narrow subset of those formats. The file is loaded whole, is_plain_file_storage
 * tests its size and bytes, and the first character sends it to check_yaml or xml_checker, which
 * share the name, value and number rules. Text that passes goes to cv::FileStorage from the same
 * memory, so what was checked is what is parsed. An unopenable file leaves the caller's values
 * alone, bad settings fall back with a warning, and a malformed file ends in fatal_exit 12.
 */
#include "grid/overlay_calibration.h"

#include <cctype>
#include <charconv>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "base/fatal_exit.h"

namespace {

constexpr std::size_t max_name = 64;    // characters of a key or element name
constexpr std::size_t max_value = 256;  // characters of a value
// Bounds the recursion in element_content and the indent stack in check_yaml. The outermost level
// counts as one in both.
constexpr std::size_t max_depth = 16;   // nested maps or elements

// The cast is needed because isalpha and isalnum are undefined for negative char values.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
// Holds the characters of numbers as well as of words, so one scan in value_length finds the end
// of either.
bool is_word_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '+' || c == '-';
}

// Returns false so that a check can set its reason and leave in one statement.
bool fail(std::string& why, const std::string& what)
{
    why = what;
    return false;
}

// The text as lines without their '\n' (and one '\r' before it).
std::vector<std::string_view> split_lines(std::string_view text)
{
    // The views point into the caller's text, which must outlive them. The loop also runs when
    // start equals the size, so there is at least one line even for empty text, and a final '\n'
    // yields a last empty line. "a\r\nb" gives "a" and "b".
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string_view trim_right(std::string_view s)
{
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// A name at the start of s; its length, or 0.
std::size_t name_length(std::string_view s)
{
    // Stops at the first character that cannot belong to a name, so "ab-c" gives 2. The caller has
    // to check what follows.
    if (s.empty() || !is_name_start(s[0])) return 0;
    std::size_t n = 1;
    while (n < s.size() && is_name_char(s[n])) ++n;
    return n;
}

// Compares with '0' and '9' directly, so the result does not depend on the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number: [+-] digits [. digits] or [+-] . digits, then an optional
// exponent, the integer part without leading zeros; or [+-].inf or .nan.
bool is_number(std::string_view w)
{
    // Signed infinities are listed, a signed .nan is not and fails below for want of digits.
    if (w == ".nan" || w == ".inf" || w == "-.inf" || w == "+.inf") return true;
    std::size_t i = 0;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    // Counts digits on both sides of the point, so "5." and ".5" pass while "." and "+." fail.
    // Trace of "-12.5e3": the sign is skipped, digits reaches 2 and then 3, one exponent digit
    // follows, and i ends at 7, the length.
    std::size_t digits = 0;
    const std::size_t integer_start = i;
    while (i < w.size() && is_digit(w[i])) ++i, ++digits;
    // "0.5" has one integer digit and passes; "007" and "00.5" are refused.
    if (digits > 1 && w[integer_start] == '0') return false;  // OpenCV reads a leading 0 as octal
    if (i < w.size() && w[i] == '.') {
        ++i;
        while (i < w.size() && is_digit(w[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
        ++i;
        if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < w.size() && is_digit(w[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    // Anything left over makes it no number: "1.2.3" stops at the second point.
    return i == w.size();
}

// Why OpenCV 4.6 would refuse or misread the number `w` (one is_number
// accepts), or "" when it reads it as written. OpenCV reads the digits after
// the sign with strtod when a '.' or an 'e' follows them, and otherwise with
// strtol, cast to an int: "1E3" then stops after the "1" and the file is
// refused, and an integer beyond an int wraps round ("4294967297" reads as 1).
std::string opencv_number_fault(std::string_view w)
{
    // w must not be empty, which is_number ensures. The special values such as ".inf" have a '.'
    // right after the optional sign and so leave at the next test without a fault.
    std::size_t i = (w[0] == '+' || w[0] == '-') ? 1 : 0;
    while (i < w.size() && is_digit(w[i])) ++i;
    if (i < w.size() && (w[i] == '.' || w[i] == 'e')) return "";
    if (i < w.size() && w[i] == 'E')
        return "number '" + std::string(w) + "': an exponent 'E' needs a decimal point before it (1.0E3 or 1e3)";
    long long value = 0;
    // from_chars accepts a leading '-' but no '+', so the plus is dropped first. Digits too long
    // for a long long come back as an error, and 2147483648 fits a long long but fails the INT_MAX
    // test.
    const std::string_view digits = w.substr(w[0] == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value < INT_MIN || value > INT_MAX)
        return "integer '" + std::string(w) + "' is out of the range of an int";
    return "";
}

// A value at the start of s: a double-quoted text, a number, or a word that
// starts with a letter or '_' (read as text); its length, or 0.
std::size_t value_length(std::string_view s)
{
    // The length of a quoted text includes both quotes: "ab" in quotes gives 4. A backslash stops
    // the scan and yields 0, so escapes are refused, as is a missing closing quote.
    if (s.empty()) return 0;
    if (s[0] == '"') {
        std::size_t n = 1;
        while (n < s.size() && s[n] != '"' && s[n] != '\\') ++n;
        return n < s.size() && s[n] == '"' ? n + 1 : 0;
    }
    // The longest run of word characters is judged as a whole. "1.5abc" is therefore refused
    // instead of being read as 1.5 with text behind it, while "v1.2-b" passes as a word.
    std::size_t n = 0;
    while (n < s.size() && is_word_char(s[n])) ++n;
    if (n == 0) return 0;
    return is_name_start(s[0]) || is_number(s.substr(0, n)) ? n : 0;
}

std::string line_label(std::size_t index) { return "line " + std::to_string(index + 1) + ": "; }

// Walks the lines once, keeping the indents of the open maps on a stack. With "Settings:" followed
// by "   Overlay_Upscale: 1.5", the first key has no value, so the next key must be indented
// deeper and its indent 3 is pushed. A later key at indent 0 pops back to the top level.
bool check_yaml(std::string_view text, std::string& why)
{
    const std::vector<std::string_view> lines = split_lines(text);
    const std::string_view directive = trim_right(lines[0]);
    // Exactly nine characters, the last being any digit.
    if (!(directive.size() == 9 && (directive.substr(0, 8) == "%YAML:1." || directive.substr(0, 8) == "%YAML 1.") &&
          std::isdigit(static_cast<unsigned char>(directive[8]))))
        return fail(why, "line 1: expected the directive %YAML:1.0");
    // The "---" line is optional, and is recognised directly below the directive only.
    std::size_t first = 1;
    if (lines.size() > 1 && trim_right(lines[1]) == "---") first = 2;

    // Strictly increasing from the bottom entry 0, which is never popped because no indent is
    // smaller. Calling back() is therefore valid throughout.
    std::vector<std::size_t> indents{0};
    bool nested_map_due = false;  // the last key had no value: a deeper map must follow
    for (std::size_t i = first; i < lines.size(); ++i) {
        const std::string_view line = trim_right(lines[i]);
        std::size_t indent = 0;
        while (indent < line.size() && line[indent] == ' ') ++indent;
        // Skipped lines leave nested_map_due as it is, so comments and blank lines may stand
        // between a key and its map.
        if (indent == line.size() || line[indent] == '#') continue;  // blank or comment
        std::string_view rest = line.substr(indent);

        const std::size_t name = name_length(rest);
        if (name == 0 || name > max_name || name >= rest.size() || rest[name] != ':')
            return fail(why, line_label(i) + "expected 'name: value' or 'name:'");
        rest.remove_prefix(name + 1);
        // Stays false for "name:" and also for "name: # note", so both announce a nested map.
        bool has_value = false;
        if (!rest.empty()) {
            if (rest[0] != ' ') return fail(why, line_label(i) + "expected a blank after ':'");
            while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
            if (!rest.empty() && rest[0] != '#') {
                const std::size_t value = value_length(rest);
                if (value == 0 || value > max_value)
                    return fail(why, line_label(i) + "a value is a number, a word or a \"quoted text\"");
                // OpenCV reads a word up to the line's end, a comment included.
                const bool word = is_name_start(rest[0]);
                if (!word && rest[0] != '"') {
                    const std::string fault = opencv_number_fault(rest.substr(0, value));
                    if (!fault.empty()) return fail(why, line_label(i) + fault);
                }
                rest.remove_prefix(value);
                has_value = true;
                // A comment needs a blank before it: "1.5 # x" passes, "1.5#x" does not.
                if (!rest.empty() && rest[0] != ' ')
                    return fail(why, line_label(i) + "unexpected text after the value");
                while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
                if (!rest.empty() && (rest[0] != '#' || word))
                    return fail(why, line_label(i) + "unexpected text after the value (a word takes no comment)");
            }
        }

        if (nested_map_due) {
            if (indent <= indents.back()) return fail(why, line_label(i) + "expected a map indented deeper");
            if (indents.size() == max_depth) return fail(why, line_label(i) + "maps nested too deeply");
            indents.push_back(indent);
        } else {
            while (indent < indents.back()) indents.pop_back();
            // With maps open at 0 and 4, an indent of 2 pops the 4 and then differs from 0, so it
            // is refused. The same test makes top-level keys start in the first column.
            if (indent != indents.back())
                return fail(why, line_label(i) + "the indent matches no enclosing map");
        }
        nested_map_due = !has_value;
    }
    if (nested_map_due) return fail(why, "the last key has neither a value nor a map");
    return true;
}

// Recursive reader of the XML subset: elements without attributes holding
// either elements or words.
class xml_checker {
public:
    // Keeps a view, not a copy, so the text must outlive the checker.
    explicit xml_checker(std::string_view text) : text_(text) {}

    // The declaration must match byte for byte at the very start; white space is skipped only
    // after it. The root element enters element_content at depth 1 and must end the file apart
    // from white space.
    bool check(std::string& why)
    {
        if (!skip_literal("<?xml version=\"1.0\"?>"))
            return fail(why, "expected <?xml version=\"1.0\"?> at the start");
        skip_space();
        if (!skip_literal("<opencv_storage>")) return fail(why, "expected the element <opencv_storage>");
        if (!element_content("opencv_storage", 1, why)) return false;
        skip_space();
        if (pos_ != text_.size()) return fail(why, "text after </opencv_storage>");
        return true;
    }

private:
    // Moves pos_ only on a full match. Near the end substr returns a shorter piece, which then
    // simply differs from the literal.
    bool skip_literal(std::string_view literal)
    {
        if (text_.substr(pos_, literal.size()) != literal) return false;
        pos_ += literal.size();
        return true;
    }

    void skip_space()
    {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    // On a mismatch pos_ may already be past "</" or the name; this does no harm because a failure
    // ends the whole check.
    bool closing_tag(std::string_view name, std::string& why)
    {
        if (!(skip_literal("</") && skip_literal(name) && skip_literal(">")))
            return fail(why, "expected </" + std::string(name) + ">");
        return true;
    }

    // After <name>: words or child elements, then </name>.
    bool element_content(std::string_view name, std::size_t depth, std::string& why)
    {
        // An element with nothing but white space inside is accepted.
        skip_space();
        if (text_.substr(pos_, 2) == "</") return closing_tag(name, why);
        if (pos_ < text_.size() && text_[pos_] == '<') {
            if (depth == max_depth) return fail(why, "elements nested too deeply");
            // Each child is read up to and including its closing tag, and skipping white space
            // then puts pos_ on the next '<'. A word after a child ends the loop and fails in
            // closing_tag, so elements and words cannot be mixed.
            while (pos_ < text_.size() && text_[pos_] == '<' && text_.substr(pos_, 2) != "</") {
                ++pos_;
                const std::size_t length = name_length(text_.substr(pos_));
                if (length == 0 || length > max_name) return fail(why, "expected an element name after '<'");
                // Handed to the recursive call as the name its closing tag must repeat.
                const std::string_view child = text_.substr(pos_, length);
                pos_ += length;
                if (!skip_literal(">")) return fail(why, "expected '>' after <" + std::string(child));
                if (!element_content(child, depth + 1, why)) return false;
                skip_space();
            }
            return closing_tag(name, why);
        }
        // The storage itself is a map: OpenCV refuses words directly in it.
        if (depth == 1 && pos_ < text_.size() && text_[pos_] != '<')
            return fail(why, "<opencv_storage> holds elements, not words");
        // Reads words separated by white space, so "1 2 3" is accepted as a list. Quoted texts,
        // which check_yaml allows, are refused here.
        while (pos_ < text_.size() && text_[pos_] != '<') {
            const std::size_t word = value_length(text_.substr(pos_));
            if (word == 0 || word > max_value || text_[pos_] == '"')
                return fail(why, "an element holds elements, numbers or words");
            if (!is_name_start(text_[pos_])) {
                const std::string fault = opencv_number_fault(text_.substr(pos_, word));
                if (!fault.empty()) return fail(why, fault);
            }
            pos_ += word;
            skip_space();
        }
        return closing_tag(name, why);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Flushes before throwing so that the message is out before the exception can end the run.
[[noreturn]] void unreadable(const std::string& why)
{
    const std::string message = std::string("point_grid: ERROR: ") + overlay_calibration_file +
                                " cannot be read (" + why + "), exiting ...\n";
    std::fputs(message.c_str(), stdout);
    std::fflush(stdout);
    throw fatal_exit(12, message);
}

// Settings/<key> as a number; `absent` when missing, or (with a warning)
// when it holds no number of at most `limit` in magnitude.
double setting(const cv::FileNode& settings, const char* key, double absent, double limit)
{
    const cv::FileNode node = settings[key];
    // A missing key takes the default silently; the warnings below are for keys that are present
    // but unusable.
    if (node.empty()) return absent;
    if (node.isInt() || node.isReal()) {
        const double value = node.real();
        // NaN passes through whatever the limit, since it has no magnitude to compare. For the
        // offset, the range test in read_overlay_calibration then refuses it.
        if (std::isnan(value) || std::fabs(value) <= limit) return value;
        std::printf("WARNING: %s: Settings/%s is out of range, using %g\n", overlay_calibration_file, key, absent);
        return absent;
    }
    std::printf("WARNING: %s: Settings/%s is not a number, using %g\n", overlay_calibration_file, key, absent);
    return absent;
}

}  // namespace

bool is_plain_file_storage(const std::string& text, std::string& why)
{
    if (text.empty()) return fail(why, "the file is empty");
    if (text.size() > overlay_file_limit)
        return fail(why, "larger than " + std::to_string(overlay_file_limit) + " bytes");
    // Tabs, NUL bytes and a '\r' without a following '\n' are refused here, which is why the
    // checkers treat blanks and line ends as the only white space.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool line_end = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if (!(line_end || (c >= 0x20 && c < 0x7f)))
            return fail(why, "byte " + std::to_string(i) + " is not printable ASCII or a line end");
    }
    // The first character exists because empty text was refused above. Anything other than '<' is
    // judged as YAML.
    if (text[0] == '<') return xml_checker(text).check(why);
    return check_yaml(text, why);
}

void read_overlay_calibration(const char* path, float& upscale, int& offset)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return;  // absent (or unreadable): the values stand
    std::string text;
    char buffer[4096];
    std::size_t n;
    // Stops once the limit is passed, so at most one buffer beyond it is held. The surplus is kept
    // on purpose: it makes is_plain_file_storage refuse the file as too large.
    while (text.size() <= overlay_file_limit && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    // Closed before the checks because unreadable leaves by exception.
    std::fclose(file);

    std::string why;
    if (!is_plain_file_storage(text, why)) unreadable(why);
    try {
        // The MEMORY flag makes OpenCV take the string as the content itself instead of a file
        // name.
        cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        if (!storage.isOpened()) unreadable("not an OpenCV file storage");
        const cv::FileNode settings = storage["Settings"];
        // Without Settings the scale becomes 1, whereas a Settings map that lacks Overlay_Upscale
        // gives 0.
        if (settings.empty()) {
            upscale = 1.0f;
            offset = 0;
            return;
        }
        if (!settings.isMap()) {  // a value or a list: it holds neither key
            std::printf("WARNING: %s: Settings is not a map, using 0 and 0\n", overlay_calibration_file);
            upscale = 0.0f;
            offset = 0;
            return;
        }
        // FLT_MAX as limit keeps the later cast to float in range. The offset's limit is INFINITY,
        // so setting lets large values through and the int range test below refuses them instead
        // of substituting a default.
        const double scale = setting(settings, "Overlay_Upscale", 0.0, FLT_MAX);
        const double shift = setting(settings, "Overlay_Offset", 0.0, INFINITY);
        if (!(shift >= INT_MIN && shift <= INT_MAX))
            unreadable("Settings/Overlay_Offset is out of the range of an int");
        // Both outputs are written after both values have passed, so a refused offset leaves the
        // caller's pair untouched.
        upscale = float(scale);
        offset = cvRound(shift);
    } catch (const cv::Exception& e) {
        // The short error text is preferred; what() is the fallback when it is empty.
        unreadable(e.err.empty() ? e.what() : e.err);
    }
}
