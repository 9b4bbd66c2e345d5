// Geometry rows whose coordinate is not a finite number, and the refusal each
// one gets from the geometry readers: shared by the tests of both programs
// that read geometry files.
#pragma once

#include <string>

namespace non_finite_geometry {

constexpr const char* heading = "tag;number;x;y or z;z\n";  // line 1; the bad row is line 2

struct bad_row {
    const char* row;
    const char* message;  // after "ERROR: <path>, "
};

inline const bad_row rows[] = {
    {"MIC;1;nan;0", "line 2: x 'nan' is not a finite number"},
    {"MIC;1;0;inf", "line 2: z 'inf' is not a finite number"},
    {"MIC;1;-inf;0", "line 2: x '-inf' is not a finite number"},
    {"MIC;1;NAN(1);0", "line 2: x 'NAN(1)' is not a finite number"},
    {"SP;1;0;nan;10", "line 2: y 'nan' is not a finite number"},
    {"SP;1;inf;-3;10", "line 2: x 'inf' is not a finite number"},
    {"SP;1;0;-3;-Infinity", "line 2: z '-Infinity' is not a finite number"},
    {"LEAP;1;nan;0;0", "line 2: x 'nan' is not a finite number"},
    {"LEAP;1;0;inf;0", "line 2: y 'inf' is not a finite number"},
    {"LEAP;1;0;0;-inf", "line 2: z '-inf' is not a finite number"},
};

inline std::string file_with(const bad_row& r) { return std::string(heading) + r.row + "\n"; }

}  // namespace non_finite_geometry
