/*
 * Reads a grid's eight settings from a text file in a fixed order, checks that they make a usable
 * grid, and writes the same layout back as text. The scanner takes one number and its optional
 * comment at a time and tracks the line for its messages. Only when all the values are in does
 * fromFile ask limit_violation about them, because most limits depend on several values together.
 * Reading errors throw fatal_exit 11, a broken limit fatal_exit 2; limit_violation itself only
 * returns the message.
 */
#include "grid/grid_config.h"

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "base/fatal_exit.h"

namespace {

// A token as printable text: control bytes (a NUL among them) as \xNN.
std::string shown(const std::string& token)
{
    std::string text;
    for (char c : token) {
        // Where char is signed, byte 0xe9 would otherwise reach the format as 0xffffffe9 and
        // overrun the two digits meant for it.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            text.push_back(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", unsigned(u));
            text += escaped;
        }
    }
    return text;
}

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
        // The whole token must be consumed: "3.5" stops at the '.', and a NUL byte ends the C
        // string before token.size(). The INT limits matter where long is wider than int, as
        // callers narrow the result.
        if (end == token.c_str() || end != token.c_str() + token.size() || errno == ERANGE ||
            value < INT_MIN || value > INT_MAX)
            refuse(field, std::string(1, '\'') + shown(token) + "' is not an integer");
        // Called after the value is accepted, since it may move line_ on to later lines and a
        // message about the value must name the value's own line.
        finish_line(field);
        return value;
    }

    float read_float(const char* field)
    {
        std::string token = next_token(field);
        errno = 0;
        char* end = nullptr;
        float value = std::strtof(token.c_str(), &end);
        // An overflow comes back infinite, so isfinite refuses it together with "inf" and "nan";
        // an underflow is kept as a tiny value or zero.
        if (end == token.c_str() || end != token.c_str() + token.size() || !std::isfinite(value))
            refuse(field, std::string(1, '\'') + shown(token) + "' is not a finite number");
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
        // get will count this newline again when it is read a second time.
        if (ch == '\n') --line_;
        std::ungetc(ch, file_);
    }

    std::string next_token(const char* field)
    {
        int ch;
        do ch = get();
        while (is_space(ch));
        if (ch == EOF) refuse(field, "the file ends before this value");
        if (ch == '#') refuse(field, "expected a number, found a comment (one comment per number)");
        std::string token;
        while (ch != EOF && ch != '#' && !is_space(ch)) {
            if (token.size() == max_token) refuse(field, "the value is too long");
            token.push_back(char(ch));
            ch = get();
        }
        // The character that ended the token goes back for finish_line, which must tell a '#' or a
        // line end from a blank; "5#mm" thus reads as 5 and a comment.
        if (ch != EOF) unget(ch);
        return token;
    }

    // After a number: blanks, then the line's end or a comment. As in the
    // scan "%d #%[^\n]", white space before the '#' may include line ends,
    // so a number's comment may also start on a later line.
    void finish_line(const char* field)
    {
        int ch;
        // Line ends are left out of this first loop so that "1 2" on one line is refused. After a
        // newline the search runs on: a '#' on a later line is taken as this number's comment,
        // while the first character of the next number is pushed back.
        do ch = get();
        while (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f');
        if (ch != '#' && ch != '\n' && ch != EOF)
            refuse(field, "unexpected text after the number (a comment starts with '#')");
        while (is_space(ch)) ch = get();
        if (ch == '#') {
            do ch = get();
            while (ch != '\n' && ch != EOF);
        } else if (ch != EOF) {
            unget(ch);
        }
    }

    static bool is_space(int ch)
    {
        return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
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
    // Closes the file on every way out, the throws included.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "r"), &std::fclose);
    if (!file) {
        std::printf("ERROR: Can't open file %s\n", path);
        std::fflush(stdout);
        throw fatal_exit(11, "grid configuration file cannot be opened");
    }
    // A folder opens for reading but reads as an empty file.
    if (struct stat info{}; fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::printf("ERROR: %s is a folder, not a grid configuration file\n", path);
        std::fflush(stdout);
        throw fatal_exit(11, "grid configuration file is a folder");
    }
    // The order of these reads is the file format; the names serve only the messages. Fields are
    // replaced as they are read, so a throw part way leaves the earlier ones changed.
    config_scanner scan(file.get(), path);
    distance_type = int(scan.read_int("distance_type"));
    use_log = scan.read_int("use_log") != 0;
    x_min = scan.read_float("x_min");
    z_min = scan.read_float("z_min");
    y_start = scan.read_float("y_start");
    y_range = scan.read_float("y_range");
    xz_step = scan.read_float("xz_step");
    y_step = scan.read_float("y_step");

    const std::string violation = limit_violation();
    if (!violation.empty()) {
        std::printf("ERROR: %s: %s, exiting ...\n", path, violation.c_str());
        std::fflush(stdout);
        throw fatal_exit(2, violation);
    }
}

namespace {

std::string number_text(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Width and height in pixels of the slice image of a grid `depth` steps deep,
// computed in single precision as point_grid::get_hcut does.
struct slice_size {
    double columns;
    double rows;
};

// The slice widens in proportion to its distance, and a pixel is one depth step long. With x_min
// -100, xz_step 10, 21 columns, y_start -100 and y_step -1, h is about 0.01; at depth 100 the far
// edges are near -200 and 200 and pix is 1, giving about 400 columns and 100 rows. depth must be
// at least 1, as it divides.
slice_size slice_at_depth(const gridConfig& c, int x_steps, int depth)
{
    const float h = std::fabs(c.y_step / c.y_start);
    const float d = float(depth);
    const float near_left = c.x_min;
    const float near_right = float(x_steps - 1) * c.xz_step + c.x_min;
    const float far_left = near_left + near_left * h * d;
    const float far_right = near_right + near_right * h * d;
    const float far_y = c.y_start + c.y_start * h * d;
    const float pix = std::fabs((far_y - c.y_start) / d);
    return {double(std::fabs(far_right - far_left) / pix), double(std::fabs(far_y - c.y_start) / pix)};
}

}  // namespace

std::string gridConfig::limit_violation() const
{
    const struct {
        const char* name;
        float value;
        bool step;  // must also be at least grid_min_step_mm in magnitude
    } lengths[] = {
        {"x_min", x_min, false},   {"z_min", z_min, false},     {"y_start", y_start, true},
        {"y_range", y_range, false}, {"xz_step", xz_step, true}, {"y_step", y_step, true},
    };
    const std::string max_length = number_text(grid_max_length_mm);
    for (const auto& l : lengths) {
        // Written as a negated test so that NaN, which fails every comparison, is refused too.
        // Checking the lengths first also bounds the divisors used below.
        if (!(std::fabs(l.value) <= grid_max_length_mm))
            return std::string(l.name) + " " + number_text(l.value) + " lies outside -" + max_length + " ... " +
                   max_length + " mm";
        if (l.step && !(std::fabs(l.value) >= grid_min_step_mm))
            return std::string(l.name) + " " + number_text(l.value) + " must be at least " +
                   number_text(grid_min_step_mm) + " mm in magnitude";
    }

    // Counts as point_grid::init computes them; the limits keep them small.
    const double x_count = 2.0 * double(std::round(std::fabs(x_min) / xz_step)) + 1.0;
    // Rays lie evenly to both sides of a middle one, so the count is odd: z_min -100 with xz_step
    // 10 gives 2 * 10 + 1 = 21.
    const double z_count = 2.0 * double(std::round(std::fabs(z_min) / xz_step)) + 1.0;
    // The signs are kept, so y_range and y_step must agree in sign: -200 and -2 give 100 depths,
    // -200 and 2 give -100, which is refused below.
    const double y_count = double(std::round(y_range / y_step));
    const std::string ray_range = std::to_string(grid_min_rays) + " ... " + std::to_string(grid_max_rays);
    if (!(x_count >= grid_min_rays && x_count <= grid_max_rays))
        return "x_min " + number_text(x_min) + " and xz_step " + number_text(xz_step) + " give " +
               number_text(x_count) + " columns of rays, the grid needs " + ray_range;
    if (!(z_count >= grid_min_rays && z_count <= grid_max_rays))
        return "z_min " + number_text(z_min) + " and xz_step " + number_text(xz_step) + " give " +
               number_text(z_count) + " rows of rays, the grid needs " + ray_range;
    if (!(y_count >= 1 && y_count <= grid_max_depths))
        return "y_range " + number_text(y_range) + " and y_step " + number_text(y_step) + " give " +
               number_text(y_count) + " depth steps, the grid needs 1 ... " + std::to_string(grid_max_depths);
    // Converted only now, when the range checks have shown that the counts fit an int.
    const int x_steps = int(x_count);
    const int y_steps = int(y_count);
    const int z_steps = int(z_count);
    const long long grid_points = (long long)x_steps * y_steps * z_steps;
    if (grid_points > grid_max_points)
        return std::to_string(x_steps) + " x " + std::to_string(y_steps) + " x " + std::to_string(z_steps) +
               " grid points are more than " + std::to_string(grid_max_points);

    // The far corners, and the slice image at full depth and at depth 1
    // (the frame loop may lower the depth).
    const double spread = 1.0 + double(y_steps) * double(std::fabs(y_step / y_start));
    // Both edges are tried because rounding can make them unequal: x_min -104 with xz_step 10
    // gives 21 columns from -104 to 96.
    const double far_x = std::max(std::fabs(x_min), std::fabs(x_min + (x_steps - 1) * xz_step)) * spread;
    const double far_z = std::max(std::fabs(z_min), std::fabs(z_min + (z_steps - 1) * xz_step)) * spread;
    const double far_y = std::fabs(y_start) * spread;
    if (!(std::max({far_x, far_y, far_z}) <= grid_max_far_mm))
        return "the grid's far corners lie more than " + number_text(grid_max_far_mm) + " mm from the array";
    const slice_size full = slice_at_depth(*this, x_steps, y_steps);
    // Depth 1 gives the narrowest slice and full depth the widest, so these two cover the depths
    // between them.
    const slice_size shallow = slice_at_depth(*this, x_steps, 1);
    // If a step is too small to move far_y in single precision, the row count is 0 / 0, and the
    // negated test refuses that NaN as well.
    if (!(full.columns >= 1.0 && shallow.columns >= 1.0 && full.rows >= 1.0 && shallow.rows >= 1.0))
        return "the preview slice would be less than one pixel wide: the near plane's width "
               "(x_steps - 1) * xz_step must be at least about |y_step|";
    if (!(full.columns <= grid_max_slice_side && full.rows <= grid_max_slice_side))
        return "the preview slice would be " + number_text(std::floor(full.columns)) + " x " +
               number_text(std::floor(full.rows)) + " pixels, wider or longer than " +
               std::to_string(grid_max_slice_side);
    // Needed besides the side limit, since two sides that each pass can still multiply to too many
    // pixels.
    if (!(full.columns * full.rows <= double(grid_max_slice_pixels)))
        return "the preview slice would be " + number_text(std::floor(full.columns)) + " x " +
               number_text(std::floor(full.rows)) + " pixels, more than " + std::to_string(grid_max_slice_pixels);
    return {};
}

// The lines follow the order in which fromFile reads them, each with its one comment. Nine
// significant digits bring every finite float back unchanged: 0.1f is written as 0.100000001 and
// reads as the same value.
std::string grid_file_text(const gridConfig& config)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "%d  # distance_type: 0 point-to-point, 1 point-to-plane\n"
                  "%d  # use_log\n"
                  "%.9g  # x_min, mm\n"
                  "%.9g  # z_min, mm\n"
                  "%.9g  # y_start, mm: the near plane\n"
                  "%.9g  # y_range, mm\n"
                  "%.9g  # xz_step, mm\n"
                  "%.9g  # y_step, mm\n",
                  config.distance_type, config.use_log ? 1 : 0, double(config.x_min), double(config.z_min),
                  double(config.y_start), double(config.y_range), double(config.xz_step), double(config.y_step));
    return text;
}
