/*
 * Turns per-frame microphone peaks into a picture of relative levels. channel_levels keeps the
 * latest frames in a ring, and levels_db averages them and expresses each mean in dB against the
 * median channel. level_strip paints those values as a row of cells placed by level_cell, crosses
 * out the low channels and names them in the caption.
 */
#include "preview/level_strip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <opencv2/imgproc.hpp>

namespace {

constexpr int strip_height = 44;  // pixels: caption, cells, channel numbers
constexpr int cells_top = 14, cell_height = 14;
constexpr float scale_low_db = -24.0f, scale_high_db = 6.0f;

}  // namespace

void channel_levels::add(const float* peaks)
{
    // Overwrites the oldest row once the ring is full; peaks must point to at least mic_count
    // floats.
    std::copy(peaks, peaks + mic_count, peaks_[next_]);
    next_ = (next_ + 1) % frames;
    count_ = std::min(count_ + 1, frames);
}

void channel_levels::levels_db(float out[mic_count]) const
{
    float mean[mic_count] = {};
    // With no frame added the loop is skipped, so nothing is divided by zero and the means stay 0.
    for (int f = 0; f < count_; ++f)
        for (int c = 0; c < mic_count; ++c) mean[c] += peaks_[f][c] / float(count_);
    float sorted[mic_count];
    std::copy(mean, mean + mic_count, sorted);
    // nth_element reorders its input, so it works on a copy and mean stays in channel order. For
    // an even count this picks the upper of the two middle values.
    std::nth_element(sorted, sorted + mic_count / 2, sorted + mic_count);
    const float median = sorted[mic_count / 2];
    for (int c = 0; c < mic_count; ++c) {
        if (!(median > 0.0f))
            out[c] = 0.0f;
        else if (!(mean[c] > 0.0f))
            out[c] = -std::numeric_limits<float>::infinity();
        else
            out[c] = 20.0f * std::log10(mean[c] / median);
    }
}

cv::Rect level_cell(int c, int width)
{
    // The pitch from cell to cell: with 32 channels a width of 400 gives 392 / 32 = 12, of which
    // 11 pixels are painted and one is left as a gap.
    const int cell = std::max(2, std::min(14, (width - 8) / mic_count));
    return {4 + c * cell, cells_top, cell - 1, cell_height};
}

cv::Mat level_strip(const float level_db[mic_count], int width)
{
    cv::Mat strip = cv::Mat::zeros(strip_height, width, CV_8UC3);
    cv::Mat grey(1, mic_count, CV_8UC1), colours;
    for (int c = 0; c < mic_count; ++c) {
        // Clamping first makes -infinity usable: it becomes share 0. A level of 0 dB gives 24 / 30
        // = 0.8, so grey 204.
        const float share = (std::clamp(level_db[c], scale_low_db, scale_high_db) - scale_low_db) /
                            (scale_high_db - scale_low_db);
        grey.at<unsigned char>(c) = (unsigned char)std::lround(255.0f * share);
    }
    cv::applyColorMap(grey, colours, cv::COLORMAP_JET);

    std::string low;
    for (int c = 0; c < mic_count; ++c) {
        const cv::Rect cell = level_cell(c, width);
        if (level_db[c] < low_level_db) {  // also no signal (-infinity)
            cv::line(strip, cell.tl(), cell.br(), cv::Scalar(0, 0, 255), 1, cv::LINE_8);
            cv::line(strip, {cell.x, cell.y + cell.height}, {cell.x + cell.width, cell.y}, cv::Scalar(0, 0, 255), 1,
                     cv::LINE_8);
            low += (low.empty() ? "" : " ") + std::to_string(c);
        } else {
            strip(cell).setTo(cv::Scalar(colours.at<cv::Vec3b>(c)));
        }
        if (c % 4 == 0)
            cv::putText(strip, std::to_string(c), {cell.x, cells_top + cell_height + 11}, cv::FONT_HERSHEY_PLAIN, 0.7,
                        cv::Scalar(210, 210, 210), 1, cv::LINE_8);
    }
    const std::string caption = "mic level re median, -24..+6 dB (channel c = bit c, MIC c+1)" +
                                (low.empty() ? std::string() : "  LOW: " + low);
    cv::putText(strip, caption, {4, 11}, cv::FONT_HERSHEY_PLAIN, 0.8,
                low.empty() ? cv::Scalar(210, 210, 210) : cv::Scalar(80, 80, 255), 1, cv::LINE_8);
    return strip;
}
