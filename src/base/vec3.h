// A point or direction of three single-precision floats, millimetres.
#pragma once

#include <cmath>

// Must stay an aggregate in x, y, z order, because the operators below build their results from
// brace lists.
struct vec3f {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

inline vec3f operator+(vec3f a, vec3f b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline vec3f operator-(vec3f a, vec3f b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline vec3f operator*(vec3f a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float dot(vec3f a, vec3f b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// The squares are summed as floats, so a component of 2e19 gives infinity.
inline float norm(vec3f a) { return std::sqrt(dot(a, a)); }
