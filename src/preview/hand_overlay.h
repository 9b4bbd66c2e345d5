// The tracked hands on a slice's top view: each hand's palm (a cross) and
// wrist (a ringed dot, joined to the palm by a line) at their grid positions, left and right hands in two colours,
// drawn hollow with the depth difference in mm when the hand lies outside the
// slice, and the distance from the slice's strongest point to the nearest
// palm.
#pragma once

#include <opencv2/core/mat.hpp>

#include "leap_record.h"

class frame_volume;

// Colours (BGR) on the JET colour map.
inline const cv::Scalar left_hand_colour{255, 255, 255};  // white
inline const cv::Scalar right_hand_colour{255, 0, 255};   // magenta

// The wrist: a dot ringed in black (hollow when off the slice), drawn over
// the palm's marker so that it stays visible when the two nearly meet.
void draw_wrist_marker(cv::Mat& image, cv::Point at, const cv::Scalar& colour, bool in_slice);

// Draws the record's hands on `image`, the top view of slice volume.max_z
// (get_hcut's result, unchanged in size). A record without hands draws nothing.
void draw_hand_overlay(cv::Mat& image, const frame_volume& volume, const leap_frame_data_t& record);

// Millimetres from the grid's strongest point to the nearest palm of the
// record; negative when the record holds no hand.
float peak_to_palm_mm(const frame_volume& volume, const leap_frame_data_t& record);
