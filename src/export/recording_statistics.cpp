/*
 * Turns a run's accumulated channel statistics into a CSV table, a JSON summary and a flat array
 * of floats. The two files go through a shared helper that fills a temporary file and renames it
 * only after a clean close. One JSON writer serves both the file and the in-memory string, so the
 * two carry the same text for the same inputs. Sums are divided by their frame counts only while
 * the JSON is written; the totals are read and never changed.
 */
#include "export/recording_statistics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Writes through path + ".part" and renames it to path when all went well.
template <class Body>
bool write_file(const std::string& path, Body body)
{
    const std::string part = path + ".part";
    // Mode "w" truncates a ".part" file left by an earlier run. The folder must already exist,
    // since fopen does not create it.
    std::FILE* f = std::fopen(part.c_str(), "w");
    if (!f) return false;
    body(f);
    // The error flag has to be read before fclose, after which the stream may no longer be used.
    const bool ok = !std::ferror(f);
    // fclose comes first in the chain so the stream is closed even after a failed write, and it
    // can itself fail while flushing the last buffer. The rename runs only when both checks pass,
    // so a failed write leaves an existing file at path untouched.
    if (std::fclose(f) != 0 || !ok || std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        return false;
    }
    return true;
}

// Declared here because the callers come before the definition; both unnamed namespaces of a
// source file are the same one, so this names the function defined at the end.
void write_statistics_json(std::FILE* f, const channel_statistics_totals& totals, const frame_volume& volume,
                           const mic_array& mics, const speaker_array& speakers, bool use_bp1);

// Writes a JSON array with seven significant digits per value; n of 0 gives "[]", and v is then
// not read.
void write_list(std::FILE* f, const double* v, std::size_t n)
{
    std::fputc('[', f);
    for (std::size_t i = 0; i < n; ++i) std::fprintf(f, i ? ", %.7g" : "%.7g", v[i]);
    std::fputc(']', f);
}

}  // namespace

bool write_recording_statistics(const std::string& folder, const channel_statistics_totals& totals,
                                const frame_volume& volume, const mic_array& mics, const speaker_array& speakers,
                                bool use_bp1)
{
    const bool csv = write_file(folder + "/channel_stats.csv", [&](std::FILE* f) {
        std::fprintf(f, "frame,channel,zeros_share,ones_share,rms,peak,echo_rms\n");
        for (std::size_t n = 0; n < totals.frames.size(); ++n) {
            const channel_frame_statistics& s = totals.frames[n];
            for (int c = 0; c < mic_count; ++c)
                std::fprintf(f, "%zu,%d,%.6g,%.6g,%.7g,%.7g,%.7g\n", n, c, double(s.zeros_share[c]),
                             double(s.ones_share[c]), double(s.rms[c]), double(s.peak[c]),
                             double(s.echo_rms[c]));
        }
    });

    // Runs even when the CSV failed, so one file can be present without the other although the
    // result is false.
    const bool json = write_file(folder + "/recording_stats.json", [&](std::FILE* f) {
        write_statistics_json(f, totals, volume, mics, speakers, use_bp1);
    });
    return csv && json;
}

std::string recording_statistics_json(const channel_statistics_totals& totals, const frame_volume& volume,
                                      const mic_array& mics, const speaker_array& speakers, bool use_bp1)
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    if (!f) return {};
    write_statistics_json(f, totals, volume, mics, speakers, use_bp1);
    // Closing flushes the stream and settles text and size, so both are read only afterwards. The
    // buffer belongs to the caller and is released with free once copied.
    std::fclose(f);
    std::string json(text, size);
    std::free(text);
    return json;
}

std::vector<float> channel_statistics_rows(const channel_statistics_totals& totals)
{
    std::vector<float> rows;
    // Five values per channel, channels within frames: value k of channel c in frame n lands at (n
    // * mic_count + c) * 5 + k. With 32 channels, frame 1, channel 2 starts at 170.
    rows.reserve(totals.frames.size() * mic_count * 5);
    for (const channel_frame_statistics& s : totals.frames)
        for (int c = 0; c < mic_count; ++c)
            rows.insert(rows.end(), {s.zeros_share[c], s.ones_share[c], s.rms[c], s.peak[c], s.echo_rms[c]});
    return rows;
}

namespace {

void write_statistics_json(std::FILE* f, const channel_statistics_totals& totals, const frame_volume& volume,
                           const mic_array& mics, const speaker_array& speakers, bool use_bp1)
{
    const point_grid& grid = volume.grid();
    {
        std::fprintf(f, "{\n  \"frames\": %zu,\n  \"sample_rate_hz\": %.0f,\n", totals.frames.size(),
                     decimated_rate_hz);
        std::fprintf(f, "  \"band_hz\": [%d, %d],\n", use_bp1 ? 30000 : 35000, use_bp1 ? 96000 : 45000);
        std::fprintf(f, "  \"samples_per_mm\": %.9g,\n  \"echo_column\": %d,\n", double(mics.samples_per_mm),
                     totals.echo_column);
        std::fprintf(f,
                     "  \"grid\": {\"x_min\": %.9g, \"z_min\": %.9g, \"xz_step\": %.9g, \"y_start\": %.9g, "
                     "\"y_range\": %.9g, \"y_step\": %.9g, \"x_steps\": %d, \"y_steps\": %d, \"z_steps\": %d},\n",
                     double(grid.x_min), double(grid.z_min), double(grid.xz_step), double(grid.y_start),
                     double(grid.y_range), double(grid.y_step), volume.x_steps, volume.y_steps, volume.z_steps);
        const double sx = speakers.speaker.x, sy = speakers.plane_y, sz = speakers.speaker.z;
        std::fprintf(f, "  \"speaker_mm\": [%.9g, %.9g, %.9g],\n  \"microphones_mm\": [", sx, sy, sz);
        double direct[mic_count];
        for (int k = 0; k < mic_count; ++k) {
            const double x = mics.mics[k].x, y = mics.plane_y, z = mics.mics[k].z;
            std::fprintf(f, k ? ", [%.9g, %.9g, %.9g]" : "[%.9g, %.9g, %.9g]", x, y, z);
            // Straight-line distance from speaker to microphone: offsets of 3, 0 and 4 mm give 5
            // mm.
            direct[k] = std::sqrt((x - sx) * (x - sx) + (y - sy) * (y - sy) + (z - sz) * (z - sz));
        }
        std::fprintf(f, "],\n  \"direct_path_mm\": ");
        write_list(f, direct, mic_count);

        // Mean one-sided power spectral density per channel, 1/Hz of full scale squared.
        std::fprintf(f, ",\n  \"spectrum\": {\"frames\": %d, \"bin_hz\": %.9g, \"psd_per_hz\": [",
                     totals.spectrum_frames, decimated_rate_hz / channel_samples);
        // One buffer reused for each channel; every bin is overwritten before the list is written.
        // With no spectrum frames the bins are 0 rather than a division by zero, so the array
        // keeps its full shape.
        std::vector<double> mean(spectrum_bins);
        for (int c = 0; c < mic_count; ++c) {
            for (int b = 0; b < spectrum_bins; ++b)
                mean[b] = totals.spectrum_frames
                              ? totals.psd_sum[std::size_t(c) * spectrum_bins + b] / totals.spectrum_frames
                              : 0.0;
            std::fputs(c ? ",\n    " : "\n    ", f);
            write_list(f, mean.data(), mean.size());
        }

        // Mean envelope over channels and frames; column k is k samples of round trip.
        std::vector<double> envelope;
        // Stops at the first column without frames, which avoids dividing by zero and keeps list
        // position equal to column. Counts of 3, 3, 0, 2 give two values; the last column is left
        // out.
        for (int k = 0; k < channel_samples && totals.envelope_frames[k] > 0; ++k)
            envelope.push_back(totals.envelope_sum[k] / totals.envelope_frames[k]);
        // The step is the reciprocal of samples per mm, so 0.5 samples per mm gives 2 mm per
        // column; samples_per_mm must not be 0.
        std::fprintf(f, "]},\n  \"echo_profile\": {\"range_step_mm\": %.9g, \"mean_envelope\": ",
                     1.0 / double(mics.samples_per_mm));
        write_list(f, envelope.data(), envelope.size());
        std::fprintf(f, "}\n}\n");
    }
}

}  // namespace
