"""The beamforming grid of a grid configuration file: its step counts, the
array-frame position (mm) of fractional grid indices and the fractional
indices of a position."""

from dataclasses import asdict, dataclass

import numpy as np


class GridFileError(ValueError):
    """A grid configuration file that cannot be read."""


@dataclass(frozen=True)
class GridGeometry:
    x_min: float = -130.0  # mm, x of the first ray column on the near plane
    z_min: float = -130.0  # mm, z of the first ray row on the near plane
    y_start: float = -100.0  # mm, the near plane
    y_range: float = 600.0  # mm, depth along y
    xz_step: float = 5.0  # mm, ray spacing on the near plane
    y_step: float = 4.0  # mm, depth per step

    @classmethod
    def from_file(cls, path):
        """The grid of a configuration file: eight lines, each a number and an
        optional # comment (distance_type, use_log, x_min, z_min, y_start,
        y_range, xz_step, y_step)."""
        try:
            with open(path, encoding="utf-8") as file:
                lines = file.read().splitlines()
        except OSError as error:
            raise GridFileError(f"{path}: {error.strerror}") from None
        try:
            values = [float(line.split("#")[0]) for line in lines[:8]]
            if len(values) != 8:
                raise ValueError
        except ValueError:
            raise GridFileError(f"{path}: expected eight lines of a number and an optional "
                                "# comment (a grid configuration file)") from None
        grid = cls(*values[2:])
        if 0.0 in (grid.xz_step, grid.y_step, grid.y_start):
            raise GridFileError(f"{path}: xz_step, y_step and y_start must not be 0")
        return grid

    @property
    def steps(self):
        """(x_steps, y_steps, z_steps), as the imager counts them."""
        def round_half_away(value):
            return int(np.floor(abs(value) + 0.5)) * (1 if value >= 0 else -1)
        return (2 * round_half_away(abs(self.x_min) / self.xz_step) + 1,
                round_half_away(self.y_range / self.y_step),
                2 * round_half_away(abs(self.z_min) / self.xz_step) + 1)

    def positions_mm(self, indices):
        """Array-frame positions (..., 3) in mm of fractional grid indices
        (..., 3) ordered ix, iy, iz: the point iy steps along the ray that
        crosses the near plane at column ix and row iz."""
        indices = np.asarray(indices, dtype=np.float64)
        near = np.stack([self.x_min + indices[..., 0] * self.xz_step,
                         np.full(indices.shape[:-1], self.y_start),
                         self.z_min + indices[..., 2] * self.xz_step], axis=-1)
        scale = 1.0 + indices[..., 1] * abs(self.y_step / self.y_start)
        return near * scale[..., None]

    def indices(self, positions_mm):
        """Fractional grid indices (..., 3) ordered ix, iy, iz of array-frame
        positions (..., 3) in mm, as the imager places hands in the grid: the
        ray through the array's origin and the point, and the steps along it
        from the near plane. Not range-checked; a point on the plane y = 0
        gives non-finite indices."""
        p = np.asarray(positions_mm, dtype=np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            scale = p[..., 1] / self.y_start  # the point is the near-plane point times this
            return np.stack([(p[..., 0] / scale - self.x_min) / self.xz_step,
                             (scale - 1.0) / abs(self.y_step / self.y_start),
                             (p[..., 2] / scale - self.z_min) / self.xz_step], axis=-1)

    def as_dict(self):
        return asdict(self)
