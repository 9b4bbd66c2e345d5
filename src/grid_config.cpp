/*
 * Fills the grid settings by position: each value is read in turn, and the field name passed along
 * is used only in error messages, never compared with the file. A read takes one token, converts
 * it, requires the whole token to be used, then consumes the rest of its line. The first bad value
 * ends the load with an exception, so settings read before it are already overwritten.
 */
#include "grid_config.h"

#include <cerrno>
#include <climits>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fatal_exit.h"

namespace {

// Reads "number [blanks] [# comment]" entries. White space, blank lines
// included, may precede a number; a comment runs to the end of its line and
// is skipped without being stored.
class config_scanner {
public:
    config_scanner(std::FILE* file, const char* path) : file_(file), path_(path) {}

    long read_int(const char* field)
    {
        std::string token = next_token(field);
        errno = 0;
        char* end = nullptr;
        long value = std::strtol(token.c_str(), &end, 10);
        // A token must convert to its last character, so "12.5" stops at the '.' and is refused.
        // The int limits matter where long is wider than int; ERANGE covers values beyond long
        // itself.
        if (end == token.c_str() || *end != '\0' || errno == ERANGE || value < INT_MIN ||
            value > INT_MAX)
            refuse(field, "'" + token + "' is not an integer");
        finish_line(field);
        return value;
    }

    float read_float(const char* field)
    {
        std::string token = next_token(field);
        errno = 0;
        char* end = nullptr;
        float value = std::strtof(token.c_str(), &end);
        // Overflow needs no errno test: strtof then returns infinity, which isfinite refuses along
        // with a literal "inf" or "nan".
        if (end == token.c_str() || *end != '\0' || !std::isfinite(value))
            refuse(field, "'" + token + "' is not a finite number");
        finish_line(field);
        return value;
    }

private:
    static constexpr std::size_t max_token = 64;

    int get()
    {
        int ch = std::getc(file_);
        if (ch == '\n') ++line_;
        return ch;
    }

    void unget(int ch)
    {
        // A newline pushed back will be counted again when it is reread; until then an error still
        // names the token's own line.
        if (ch == '\n') --line_;
        std::ungetc(ch, file_);
    }

    std::string next_token(const char* field)
    {
        int ch;
        // '#' is not skipped here, so a line holding only a comment yields an empty token, which
        // the callers refuse.
        do ch = get();
        while (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f');
        if (ch == EOF) refuse(field, "the file ends before this value");
        std::string token;
        while (ch != EOF && ch != '#' && !std::isspace(ch)) {
            if (token.size() == max_token) refuse(field, "the value is too long");
            token.push_back(char(ch));
            ch = get();
        }
        // finish_line must see the character that ended the token. If the newline after "5" were
        // lost, it would run into the next line and refuse the number there.
        if (ch != EOF) unget(ch);
        return token;
    }

    // After a number: blanks, then an optional comment, then the line's end.
    void finish_line(const char* field)
    {
        int ch;
        do ch = get();
        while (ch == ' ' || ch == '\t' || ch == '\r');
        if (ch == '#') {
            do ch = get();
            while (ch != '\n' && ch != EOF);
        } else if (ch != '\n' && ch != EOF) {
            refuse(field, "unexpected text after the number (a comment starts with '#')");
        }
    }

    [[noreturn]] void refuse(const char* field, const std::string& what)
    {
        std::printf("ERROR: %s, line %d (%s): %s\n", path_, line_, field, what.c_str());
        std::fflush(stdout);
        throw fatal_exit(11, what);
    }

    std::FILE* file_;
    const char* path_;
    int line_ = 1;
};

}  // namespace

void gridConfig::fromFile(const char* path)
{
    // The deleter closes the file on every way out, including the exceptions thrown by the reads
    // below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "r"), &std::fclose);
    if (!file) {
        std::printf("ERROR: Can't open file %s\n", path);
        std::fflush(stdout);
        throw fatal_exit(11, "grid configuration file cannot be opened");
    }
    config_scanner scan(file.get(), path);
    // The calls follow the order of the file, which differs from the declaration order in the
    // class: y_start and y_range come before xz_step.
    distance_type = int(scan.read_int("distance_type"));
    use_log = scan.read_int("use_log") != 0;
    x_min = scan.read_float("x_min");
    z_min = scan.read_float("z_min");
    y_start = scan.read_float("y_start");
    y_range = scan.read_float("y_range");
    xz_step = scan.read_float("xz_step");
    y_step = scan.read_float("y_step");
}
