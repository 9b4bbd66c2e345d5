"""Label faults of one recording, found by comparing every frame's labelled
palms with the strongest echo of its volume: a constant offset (the tracker's
position or the firing time not calibrated), a lag (the hand records late or
early against the frames) and labels far from every echo. Distances are
taken in grid cells (index units), so that one threshold fits the fan's
near and far end."""

import numpy as np

# Thresholds, stated in report.json beside the flags.
LABEL_MIN_FRAMES = 8   # frames with a hand needed to judge the labels at all
OFFSET_CELLS = 1.0     # median label-minus-echo offset beyond this on a grid axis
LAG_MAX_FRAMES = 32    # label shifts tried, frames either way
LAG_MIN_PAIRS = 8      # frame pairs a shift needs to be judged
LAG_GAIN_CELLS = 1.0   # the best shift brings the labels this much nearer ...
LAG_GAIN_SHARE = 0.3   # ... and by at least this share of the unshifted median
FAR_CELLS = 3.0        # median distance left after the offset and the lag; an offset
                       # is only constant, and flagged, when the rest lies within this
RADIAL_SHARE = 0.7     # an offset this much along the ray is a timing fault

THRESHOLDS = {"label_min_frames": LABEL_MIN_FRAMES, "offset_cells": OFFSET_CELLS,
              "lag_max_frames": LAG_MAX_FRAMES, "lag_min_pairs": LAG_MIN_PAIRS,
              "lag_gain_cells": LAG_GAIN_CELLS, "lag_gain_share": LAG_GAIN_SHARE,
              "far_cells": FAR_CELLS, "radial_share": RADIAL_SHARE}
LABEL_KINDS = ("offset", "lag", "far")


def _palms(sample):
    """The labelled palms of a sample, (hands, 3) grid indices; None when it
    has none with finite indices (a palm at the tracker's origin has none)."""
    palms = np.array([sample.positions[row] for row, bit in ((0, 1), (2, 2)) if sample.label_class & bit],
                     dtype=float).reshape(-1, 3)
    palms = palms[np.isfinite(palms).all(axis=1)]
    return palms if len(palms) else None


def _frame_arrays(palms, echoes):
    """Palms [frames, 2, 3] and echoes [frames, 3] as arrays, NaN where a
    frame has no such palm or no echo."""
    palm_table = np.full((len(palms), 2, 3), np.nan)
    echo_table = np.full((len(palms), 3), np.nan)
    for frame, (hands, echo) in enumerate(zip(palms, echoes)):
        if hands is not None:
            palm_table[frame, :len(hands)] = hands
            if echo is not None:
                echo_table[frame] = echo
    return palm_table, echo_table


def _pairs(palm_table, echo_table, shift):
    """(echoes, nearest palms, distances in cells) of every frame f that has an
    echo while frame f + shift has a palm."""
    count = len(echo_table) - abs(shift)
    if count <= 0:
        return np.empty((0, 3)), np.empty((0, 3)), np.empty(0)
    echoes = echo_table[max(0, -shift):max(0, -shift) + count]
    palms = palm_table[max(0, shift):max(0, shift) + count]
    gaps = np.linalg.norm(palms - echoes[:, None, :], axis=2)
    valid = np.isfinite(gaps).any(axis=1)
    echoes, palms, gaps = echoes[valid], palms[valid], gaps[valid]
    nearest = np.argmin(np.where(np.isfinite(gaps), gaps, np.inf), axis=1)
    rows = np.arange(len(nearest))
    return echoes, palms[rows, nearest], gaps[rows, nearest]


def best_shift(palm_table, echo_table, max_shift=LAG_MAX_FRAMES):
    """{shift: median distance in cells} of the echoes of frame f to the labels
    of frame f + shift, for the shifts with enough pairs."""
    medians = {}
    for shift in range(-max_shift, max_shift + 1):
        distances = _pairs(palm_table, echo_table, shift)[2]
        if len(distances) >= LAG_MIN_PAIRS:
            medians[shift] = float(np.median(distances))
    return medians


def hand_speeds(samples, geometry):
    """Per sample {palm row: speed in mm per frame}, from the same hand's
    labels in the frames of its recording before and after it (up to 3
    away); a row without both neighbours is left out."""
    speeds = []
    for number, sample in enumerate(samples):
        per_row = {}
        for row, bit in ((0, 1), (2, 2)):
            if not sample.label_class & bit:
                continue
            near = [j for j in range(max(0, number - 3), min(len(samples), number + 4))
                    if j != number and samples[j].label_class & bit
                    and samples[j].recording == sample.recording]
            before = [j for j in near if j < number]
            after = [j for j in near if j > number]
            if before and after:
                a, b = before[-1], after[0]
                step = geometry.to_mm(samples[b].positions[row]) - geometry.to_mm(samples[a].positions[row])
                per_row[row] = float(np.linalg.norm(step)) / (b - a)
        speeds.append(per_row)
    return speeds


def _offset_cause(offset_mm, echoes_mm):
    """The likely cause of a constant offset (label minus echo, mm)."""
    direction = np.median(echoes_mm / np.linalg.norm(echoes_mm, axis=1, keepdims=True), axis=0)
    direction /= max(np.linalg.norm(direction), 1e-9)
    radial = float(np.dot(offset_mm, direction))  # > 0: the label lies farther than the echo
    if abs(radial) >= RADIAL_SHARE * float(np.linalg.norm(offset_mm)):
        if radial < 0:
            return (f"every echo lies {-radial:.0f} mm deeper than its label along the ray: the speaker "
                    "fires later than the imaging assumes (an uncalibrated firing time or start_offset)")
        return (f"every echo lies {radial:.0f} mm nearer than its label along the ray: the firing time "
                "or the speed of sound is off")
    return ("the hand tracker's position against the array (the LEAP row of the geometry file) is off "
            "by about this much, or the tracker was moved")


def label_flags(samples, echoes, geometry, frame_ms=None):
    """The label flags of one recording's samples, in frame order; `echoes`
    holds each sample's strongest point (grid indices), None for a sample
    without a hand. Returns (figures, flags)."""
    palms = [_palms(s) for s in samples]
    echoes = [e if p is not None else None for e, p in zip(echoes, palms)]
    frames = sum(p is not None for p in palms)
    figures = {"frames_with_hands": frames}
    if frames < LABEL_MIN_FRAMES:
        figures["note"] = f"{frames} frames with a hand, {LABEL_MIN_FRAMES} needed to judge the labels"
        return figures, []
    palm_table, echo_table = _frame_arrays(palms, echoes)
    medians = best_shift(palm_table, echo_table, min(LAG_MAX_FRAMES, frames // 2))
    unshifted = medians.get(0, float("inf"))
    shift = min(medians, key=lambda k: (medians[k], abs(k)))
    lagged = (shift != 0 and unshifted - medians[shift] >= LAG_GAIN_CELLS
              and medians[shift] <= (1 - LAG_GAIN_SHARE) * unshifted)
    if not lagged:
        shift = 0
    paired_echoes, paired_palms, _ = _pairs(palm_table, echo_table, shift)
    offsets = paired_palms - paired_echoes
    offset_cells = np.median(offsets, axis=0)
    echoes_mm = geometry.to_mm(paired_echoes)
    offset_mm = np.median(geometry.to_mm(paired_palms) - echoes_mm, axis=0)
    residual = float(np.median(np.linalg.norm(offsets - offset_cells, axis=1)))
    figures.update({"median_cells_by_shift": {str(k): v for k, v in sorted(medians.items())},
                    "lag_frames": shift, "lag_ms": shift * frame_ms if frame_ms else None,
                    "median_offset_cells": offset_cells.tolist(), "median_offset_mm": offset_mm.tolist(),
                    "residual_cells": residual})
    flags = []
    if lagged:
        when = f" ({abs(shift) * frame_ms:.0f} ms)" if frame_ms else ""
        if shift > 0:
            how = f"lag the echoes: each shows the hands {shift} frames{when} before its own frame"
        else:
            how = f"lead the echoes: each shows the hands {-shift} frames{when} after its own frame"
        flags.append({"kind": "lag", "figure": f"{shift:+d} frames" + (f" ({shift * frame_ms:+.0f} ms)"
                                                                       if frame_ms else ""),
                      "why": f"the labels {how}; shifted by {shift:+d} frames they lie a median "
                             f"{medians[shift]:.1f} cells from the echo instead of {unshifted:.1f}: the "
                             "hand records are not those of their frames' time"})
    worst = float(np.max(np.abs(offset_cells)))
    if worst > OFFSET_CELLS and residual <= FAR_CELLS:
        x, y, z = offset_mm
        flags.append({"kind": "offset", "figure": f"{np.linalg.norm(offset_mm):.0f} mm",
                      "why": f"labels lie ({x:+.0f}, {y:+.0f}, {z:+.0f}) mm from the echoes, "
                             f"{worst:.1f} cells on one axis: {_offset_cause(offset_mm, echoes_mm)}"})
    if residual > FAR_CELLS:
        flags.append({"kind": "far", "figure": f"{residual:.1f} cells",
                      "why": f"labels lie a median {residual:.1f} cells from the strongest echo, "
                             "not explained by an offset or a lag: the hand file may belong to another "
                             "recording, the tracker may have lost the hands, or the echoes are lost in noise"})
    return figures, flags
