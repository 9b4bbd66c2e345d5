"""The numbers of the data-quality report: channel health from the imager's
channel statistics, label-echo agreement from the volumes and labels, where
the hands were and the class balance."""

import csv
import json
import os

import numpy as np

from . import dataset_format as fmt

from .grid_geometry import GridGeometry
from .training_set import DatasetError, MissingFileError

STATS_NAME = "channel_stats.csv"
RECORDING_STATS_NAME = "recording_stats.json"
CLASS_NAMES = ("none", "left", "right", "both")
MIC_COUNT = 32

# Flag thresholds, each against the array's median channel.
STUCK_SHARE = 0.5      # share of samples at +full scale: only 1 bits
DEAD_SHARE = 0.5       # share of samples at -full scale: only 0 bits
DEAD_LEVEL_DB = -20.0  # level in the imaged range this far below the median: silent
GAIN_DB = 3.0          # direct-path sensitivity this far from the median
NOISY_LEVEL_DB = 6.0   # level this far above the median ...
NOISY_EXCESS_DB = 6.0  # ... and this much more than its sensitivity explains
# The speaker, once for the array: the direct path's peak this little above
# the level of the imaged range (median channel) is missing or weak. The
# sensitivities then measure noise, so no gain or noise flag is given.
DIRECT_MIN_DB = 20.0
THRESHOLDS = {"stuck_share": STUCK_SHARE, "dead_share": DEAD_SHARE, "dead_level_db": DEAD_LEVEL_DB,
              "gain_db": GAIN_DB, "noisy_level_db": NOISY_LEVEL_DB, "noisy_excess_db": NOISY_EXCESS_DB,
              "direct_min_db": DIRECT_MIN_DB}


def _db(ratio):
    with np.errstate(divide="ignore"):
        return 20.0 * np.log10(np.maximum(ratio, 1e-15))


def _check_recording_figures(info):
    """Raises ValueError unless `info` has the figures the report reads, in their shapes."""
    def array(value, shape, what):
        a = np.asarray(value, dtype=float)
        if a.ndim != len(shape) or any(n is not None and a.shape[i] != n for i, n in enumerate(shape)):
            raise ValueError(f"{what} is not an array of shape {shape}")
    if not isinstance(info, dict):
        raise ValueError("not an object")
    for key in ("band_hz", "direct_path_mm", "echo_profile", "grid", "microphones_mm", "spectrum"):
        if key not in info:
            raise ValueError(f"no '{key}'")
    array(info["band_hz"], (2,), "band_hz")
    array(info["direct_path_mm"], (MIC_COUNT,), "direct_path_mm")
    array(info["microphones_mm"], (MIC_COUNT, 3), "microphones_mm")
    array(info["spectrum"]["psd_per_hz"], (MIC_COUNT, None), "spectrum.psd_per_hz")
    float(info["spectrum"]["bin_hz"])
    array(info["echo_profile"]["mean_envelope"], (None,), "echo_profile.mean_envelope")
    float(info["echo_profile"]["range_step_mm"])
    for key in ("x_min", "z_min", "xz_step", "y_start", "y_range", "y_step", "x_steps", "y_steps", "z_steps"):
        float(info["grid"][key])


def read_file_statistics(path):
    """read_channel_statistics of a dataset file: its channel_statistics and recording_stats."""
    with fmt.open_file(path) as handle:
        if "channel_statistics" not in handle or "recording_stats" not in handle.attrs:
            raise MissingFileError(f"{path}: no channel statistics in the file (echo_imager stores them "
                                   "when the run ends; a run that did not end leaves none)")
        values = handle["channel_statistics"][:]
        text = handle.attrs["recording_stats"]
    try:
        info = json.loads(text)
        _check_recording_figures(info)
        if values.ndim != 3 or values.shape[1:] != (MIC_COUNT, 5) or not len(values):
            raise ValueError(f"channel_statistics of shape {values.shape}, expected [frame, {MIC_COUNT}, 5]")
    except (ValueError, KeyError, IndexError, TypeError, AttributeError) as error:
        raise DatasetError(f"{path}: channel statistics unreadable ({error})") from None
    keys = ("zeros_share", "ones_share", "rms", "peak", "echo_rms")
    return {key: values[:, :, k].astype(float) for k, key in enumerate(keys)}, info


def read_channel_statistics(dataset):
    """(per-frame table as a dict of arrays [frame, channel], recording figures)
    of a dataset folder or file."""
    if fmt.is_file_layout(dataset):
        return read_file_statistics(dataset)
    stats_path = os.path.join(dataset, STATS_NAME)
    info_path = os.path.join(dataset, RECORDING_STATS_NAME)
    for path in (stats_path, info_path):
        if not os.path.isfile(path):
            raise MissingFileError(f"{path}: no such file (echo_imager writes it beside the dataset)")
    try:
        with open(info_path, encoding="utf-8") as f:
            info = json.load(f)
        _check_recording_figures(info)
        with open(stats_path, newline="", encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
        if not rows:
            raise ValueError("no frame's statistics in it")
        frames = 1 + max(int(row["frame"]) for row in rows)
        table = {key: np.zeros((frames, MIC_COUNT))
                 for key in ("zeros_share", "ones_share", "rms", "peak", "echo_rms")}
        seen = np.zeros((frames, MIC_COUNT), dtype=bool)
        for row in rows:
            frame, channel = int(row["frame"]), int(row["channel"])
            if frame < 0 or not 0 <= channel < MIC_COUNT:
                raise ValueError(f"frame {frame}, channel {channel} out of range")
            if seen[frame, channel]:
                raise ValueError(f"frame {frame}, channel {channel} listed twice")
            seen[frame, channel] = True
            for key in table:
                table[key][frame, channel] = float(row[key])
        if not seen.all():
            frame = int(np.argwhere(~seen)[0][0])
            raise ValueError(f"frame {frame} lacks channels")
    except (ValueError, KeyError, IndexError, TypeError, AttributeError) as error:
        raise DatasetError(f"{stats_path} or {info_path}: unreadable ({error})") from None
    return table, info


def channel_health(table, info):
    """Per-channel figures (lists of 32) and the flags."""
    zeros = table["zeros_share"].mean(axis=0)
    ones = table["ones_share"].mean(axis=0)
    level = np.median(table["echo_rms"], axis=0)
    peak = np.median(table["peak"], axis=0)
    rms = np.median(table["rms"], axis=0)
    # The direct path's peak falls as 1 / distance: times the distance, every
    # healthy microphone gives the same sensitivity.
    sensitivity = peak * np.asarray(info["direct_path_mm"], dtype=float)
    level_db = _db(level / max(np.median(level), 1e-15))
    sensitivity_db = _db(sensitivity / max(np.median(sensitivity), 1e-15))
    direct_db = float(np.median(_db(peak / np.maximum(level, 1e-15))))
    speaker_fault = direct_db < DIRECT_MIN_DB
    flags = []
    if speaker_fault:
        flags.append({"kind": "speaker", "figure": f"direct path {direct_db:.1f} dB",
                      "why": f"the direct path stands {direct_db:.1f} dB above the imaged range's level on "
                             f"the median microphone (at least {DIRECT_MIN_DB:.0f} dB expected): the speaker "
                             "fires weakly or not at all (its drive, cable or transducer); the microphones' "
                             "sensitivities cannot be measured without it"})
    for c in range(MIC_COUNT):
        if ones[c] >= STUCK_SHARE:
            flags.append({"kind": "stuck", "channel": c, "figure": f"{100 * ones[c]:.0f} % at full scale",
                          "why": f"{100 * ones[c]:.0f} % of samples at full scale (only 1 bits)"})
        elif zeros[c] >= DEAD_SHARE or level_db[c] < DEAD_LEVEL_DB:
            figure = (f"{100 * zeros[c]:.0f} % at -full scale" if zeros[c] >= DEAD_SHARE
                      else f"level {level_db[c]:.0f} dB")
            flags.append({"kind": "dead", "channel": c, "figure": figure,
                          "why": f"{100 * zeros[c]:.0f} % of samples at -full scale (only 0 bits), "
                                 f"level {level_db[c]:.1f} dB"})
        elif speaker_fault:
            continue
        elif level_db[c] > NOISY_LEVEL_DB and level_db[c] - sensitivity_db[c] > NOISY_EXCESS_DB:
            flags.append({"kind": "noisy", "channel": c, "figure": f"level {level_db[c]:+.0f} dB",
                          "why": f"level {level_db[c]:+.1f} dB, sensitivity {sensitivity_db[c]:+.1f} dB"})
        elif abs(sensitivity_db[c]) > GAIN_DB:
            flags.append({"kind": "gain", "channel": c, "figure": f"sensitivity {sensitivity_db[c]:+.1f} dB",
                          "why": f"sensitivity {sensitivity_db[c]:+.1f} dB (gain x "
                                 f"{10 ** (sensitivity_db[c] / 20):.2f})"})
    flags = [dict(flag, group="microphone" if "channel" in flag else "speaker") for flag in flags]
    channels = {"zeros_share": zeros.tolist(), "ones_share": ones.tolist(), "rms": rms.tolist(),
                "peak": peak.tolist(), "level_db": level_db.tolist(),
                "sensitivity_db": sensitivity_db.tolist(), "direct_path_db": direct_db}
    return channels, flags


def spectrum(info):
    psd = np.asarray(info["spectrum"]["psd_per_hz"], dtype=float)
    frequency = np.arange(psd.shape[1]) * info["spectrum"]["bin_hz"]
    return frequency, psd


def echo_profile(info):
    envelope = np.asarray(info["echo_profile"]["mean_envelope"], dtype=float)
    return np.arange(len(envelope)) * info["echo_profile"]["range_step_mm"], envelope


class grid_geometry:
    """Grid indices <-> array-frame mm for the fan-shaped grid of the imager."""

    def __init__(self, grid):
        self.grid = grid
        self.steps = np.array([grid["x_steps"], grid["y_steps"], grid["z_steps"]], dtype=float)
        self.geometry = GridGeometry(**{name: float(grid[name]) for name in
                                        ("x_min", "z_min", "y_start", "y_range", "xz_step", "y_step")})

    def to_mm(self, index):
        """index [..., 3] (ix, iy, iz) -> mm [..., 3] (x, y, z)."""
        return self.geometry.positions_mm(index)

    def inside(self, index):
        index = np.asarray(index, dtype=float)
        return np.all((index > 0) & (index < self.steps), axis=-1)

    def outline(self):
        """The field of view's corners at the near and far plane, mm [2, 4, 3]."""
        ix = [0, self.steps[0] - 1, self.steps[0] - 1, 0]
        iz = [0, 0, self.steps[2] - 1, self.steps[2] - 1]
        return np.stack([self.to_mm(np.stack([ix, [iy] * 4, iz], axis=-1))
                         for iy in (0, self.steps[1] - 1)])


def strongest_points(samples, volumes):
    """The strongest point of every frame with a hand, None for the others."""
    return [strongest_point(volume()) if sample.label_class else None
            for sample, volume in zip(samples, volumes)]


def strongest_point(volume):
    """Fractional (ix, iy, iz) of a volume's largest value [iz, ix, iy], refined
    by a parabola through it and its neighbours on each axis."""
    volume = np.asarray(volume)
    iz, ix, iy = np.unravel_index(int(np.argmax(volume)), volume.shape)
    at = [iz, ix, iy]
    refined = []
    for axis in range(3):
        centre = at[axis]
        if 0 < centre < volume.shape[axis] - 1:
            below, above = list(at), list(at)
            below[axis] -= 1
            above[axis] += 1
            a, b, c = float(volume[tuple(below)]), float(volume[tuple(at)]), float(volume[tuple(above)])
            curve = a - 2 * b + c
            refined.append(centre + (0.5 * (a - c) / curve if curve < 0 else 0.0))
        else:
            refined.append(float(centre))
    return np.array([refined[1], refined[2], refined[0]])


def agreement(samples, points, geometry):
    """Per frame with a hand: distance (mm, and grid cells) from the volume's
    strongest point (`points`, None for a frame without a hand) to the nearest
    labelled palm, the palm minus that point, and the palm's row."""
    frames, classes, distance, cells, offset, rows = [], [], [], [], [], []
    for number, (sample, point) in enumerate(zip(samples, points)):
        if sample.label_class == 0:
            continue
        hand_rows = [row for row, bit in ((0, 1), (2, 2)) if sample.label_class & bit]
        palms = [sample.positions[row] for row in hand_rows]
        palms_mm = geometry.to_mm(np.array(palms))
        point_mm = geometry.to_mm(point)
        gaps = np.linalg.norm(palms_mm - point_mm, axis=1)
        nearest = int(np.argmin(gaps))
        frames.append(number)
        rows.append(hand_rows[nearest])
        classes.append(sample.label_class)
        distance.append(float(gaps[nearest]))
        cells.append(float(np.linalg.norm(np.array(palms[nearest]) - point)))
        offset.append((palms_mm[nearest] - point_mm).tolist())
    if not frames:
        return None
    distance_a = np.array(distance)
    return {"median_mm": float(np.median(distance_a)), "p90_mm": float(np.percentile(distance_a, 90)),
            "within_2_cells": float(np.mean(np.array(cells) <= 2.0)),
            "mean_offset_mm": np.mean(np.array(offset), axis=0).tolist(), "frames": frames,
            "classes": classes, "distance_mm": distance, "distance_cells": cells, "offset_mm": offset,
            "palm_rows": rows}


def hand_positions(samples, geometry):
    """Palms in mm with their class and side (left, right), and the number of
    labelled hands outside the grid."""
    palms, classes, sides, outside = [], [], [], 0
    for sample in samples:
        for row, bit, side in ((0, 1, "left"), (2, 2, "right")):
            if sample.label_class & bit:
                palm, wrist = sample.positions[row], sample.positions[row + 1]
                outside += int(not (geometry.inside(palm) and geometry.inside(wrist)))
                palms.append(geometry.to_mm(palm).tolist())
                classes.append(sample.label_class)
                sides.append(side)
    return {"palms_mm": palms, "classes": classes, "sides": sides, "hands": len(palms), "outside_grid": outside}


def balance(samples):
    per_class = [0, 0, 0, 0]
    per_recording = {}
    for sample in samples:
        per_class[sample.label_class] += 1
        per_recording.setdefault(sample.recording, [0, 0, 0, 0])[sample.label_class] += 1
    return {"per_class": dict(zip(CLASS_NAMES, per_class)),
            "per_recording": {name: dict(zip(CLASS_NAMES, counts)) for name, counts in per_recording.items()},
            "classes_over_time": [sample.label_class for sample in samples]}
