"""The strongest-echo rule, the reference a palm detector has to beat: a
hand's palm is the brightest voxel of the volume (of the hand's half of it,
by x, when both hands are labelled), refined on each axis by the parabola
through it and its two neighbours. The rule is given the labelled class; it
only places the palms."""

import functools

import numpy as np


def parabola_offset(before, peak, after):
    """Offset (-0.5 ... 0.5) of the vertex of the parabola through three
    samples at -1, 0, 1 whose middle one is the largest."""
    curvature = before - 2.0 * peak + after
    if not curvature < 0.0:
        return 0.0
    return float(np.clip(0.5 * (before - after) / curvature, -0.5, 0.5))


def refined_peak(volume, region):
    """(ix, iy, iz) of the brightest voxel of volume[iz, ix, iy] among the
    columns ix in `region` (a slice), refined by parabolas in the whole volume."""
    part = volume[:, region, :]
    iz, ix, iy = np.unravel_index(int(np.argmax(part)), part.shape)
    ix += region.start or 0
    peak = [iz, ix, iy]
    refined = []
    for axis in range(3):
        position = float(peak[axis])
        if 0 < peak[axis] < volume.shape[axis] - 1:
            before, after = list(peak), list(peak)
            before[axis] -= 1
            after[axis] += 1
            position += parabola_offset(float(volume[tuple(before)]), float(volume[tuple(peak)]),
                                        float(volume[tuple(after)]))
        refined.append(position)
    z, x, y = refined
    return x, y, z


def strongest_echo_palms(volumes, classes):
    """Palms [n, 2, 3] (left, right; ix, iy, iz) the rule gives for volumes
    [n, iz, ix, iy] (or [n, 1, iz, ix, iy]) of labelled classes [n]; nan for
    a hand the class does not hold."""
    volumes = np.asarray(volumes)
    if volumes.ndim == 5:
        volumes = volumes[:, 0]
    palms = np.full((len(volumes), 2, 3), np.nan)
    x_steps = volumes.shape[2]
    # The left hand is at -x, the low columns; an odd grid's centre column is in both halves.
    halves = (slice(0, x_steps // 2 + 1), slice((x_steps - 1) // 2, x_steps))
    for k, (volume, label_class) in enumerate(zip(volumes, np.asarray(classes))):
        for side in range(2):
            if label_class & (1 << side):
                region = halves[side] if label_class == 3 else slice(0, x_steps)
                palms[k, side] = refined_peak(volume, region)
    return palms


def strongest_echo_sides(volumes):
    """Classes [n], 1 (left) or 2 (right), that the side of the strongest echo
    gives a single hand in volumes [n, iz, ix, iy] (or [n, 1, iz, ix, iy]):
    left when the brightest voxel's column is left of the centre (-x), else
    right. The reference for telling a single hand's side from where its echo is."""
    volumes = np.asarray(volumes)
    if volumes.ndim == 5:
        volumes = volumes[:, 0]
    columns = volumes.max(axis=(1, 3)).argmax(axis=1)
    return np.where(2 * columns < volumes.shape[2] - 1, 1, 2)


# A hand's echo: the strongest voxel this near its labelled palm (mm).
HAND_ECHO_RADIUS_MM = 30.0
# Voxels this far from every labelled palm (mm) hold no echo of the hands.
AWAY_FROM_HANDS_MM = 150.0


@functools.lru_cache(maxsize=4)
def voxel_positions_mm(grid, shape):
    """Array-frame positions [iz, ix, iy, 3] in mm (float32, read-only) of
    every voxel of volumes of `shape` on `grid`; kept for the next batch."""
    iz, ix, iy = np.meshgrid(*(np.arange(cells) for cells in shape), indexing="ij")
    positions = grid.positions_mm(np.stack([ix, iy, iz], axis=-1)).astype(np.float32)
    positions.flags.writeable = False
    return positions


def hand_echo_margins(volumes, classes, palms, grid):
    """For each of volumes [n, iz, ix, iy] (or [n, 1, iz, ix, iy]) with
    labelled classes [n] and palms [n, 2, 3] (left, right; grid indices ix,
    iy, iz): how much its weakest labelled hand's echo (the strongest voxel
    within HAND_ECHO_RADIUS_MM of the palm) exceeds the strongest voxel
    AWAY_FROM_HANDS_MM or more from every labelled palm, in the volumes'
    units; +inf for a frame without hands (or with no voxel away from them).
    Negative: the hand is no stronger than the noise somewhere else, and no
    detector can tell it from the volume's strength alone."""
    volumes = np.asarray(volumes)
    if volumes.ndim == 5:
        volumes = volumes[:, 0]
    shape = volumes.shape[1:]
    voxels_mm = voxel_positions_mm(grid, shape)
    margins = np.full(len(volumes), np.inf)
    for k, (volume, label_class) in enumerate(zip(volumes, np.asarray(classes))):
        away = np.ones(shape, dtype=bool)
        echoes = []
        for side in range(2):
            if label_class & (1 << side):
                palm_mm = grid.positions_mm(np.asarray(palms[k, side], dtype=np.float64)).astype(np.float32)
                distance = np.linalg.norm(voxels_mm - palm_mm, axis=-1)
                near = distance <= HAND_ECHO_RADIUS_MM
                echoes.append(float(volume[near].max()) if near.any() else -np.inf)
                away &= distance >= AWAY_FROM_HANDS_MM
        if echoes and away.any():
            margins[k] = min(echoes) - float(volume[away].max())
    return margins
