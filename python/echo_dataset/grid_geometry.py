"""The beamforming grid of a grid configuration file: its step counts, the
array-frame position (mm) of fractional grid indices and the fractional
indices of a position."""

import os
from dataclasses import asdict, dataclass, fields

import numpy as np

from . import dataset_format as fmt

# The grid file echo_imager writes into every dataset folder it exports.
DATASET_GRID_NAME = "grid_config.txt"
DELAY_MODELS = {0: "point-to-point", 1: "point-to-plane"}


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
    distance_type: int = 0  # delay model: 0 point-to-point, 1 point-to-plane

    def __post_init__(self):
        # The values the imager holds (32-bit floats), so that a grid read
        # from any file or model compares equal to the one it was imaged on.
        for field in fields(self):
            if field.name != "distance_type":
                object.__setattr__(self, field.name, float(np.float32(getattr(self, field.name))))
        object.__setattr__(self, "distance_type", int(self.distance_type))

    @classmethod
    def from_file(cls, path):
        """The grid of a configuration file: eight lines, each a number and an
        optional # comment (distance_type, use_log, x_min, z_min, y_start,
        y_range, xz_step, y_step)."""
        try:
            with open(path, encoding="utf-8") as file:
                text = file.read()
        except OSError as error:
            raise GridFileError(f"{path}: {error.strerror}") from None
        return cls.from_text(text, path)

    @classmethod
    def from_text(cls, text, path):
        """The grid of a configuration file's text (`path` names it in errors)."""
        lines = text.splitlines()
        try:
            values = [float(line.split("#")[0]) for line in lines[:8]]
            if len(values) != 8:
                raise ValueError
        except ValueError:
            raise GridFileError(f"{path}: expected eight lines of a number and an optional "
                                "# comment (a grid configuration file)") from None
        if values[0] != int(values[0]):
            raise GridFileError(f"{path}: distance_type must be a whole number, not {values[0]:g}")
        grid = cls(*values[2:], distance_type=int(values[0]))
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

    def describe(self):
        """The grid in one line: its extent, delay model and steps."""
        extent = ", ".join(f"{name} {getattr(self, name):g}" for name in
                           ("x_min", "z_min", "y_start", "y_range", "xz_step", "y_step"))
        model = DELAY_MODELS.get(self.distance_type, f"delay model {self.distance_type}")
        return f"{extent} mm, {model} delays ({' x '.join(map(str, self.steps))} steps)"

    def differences(self, other):
        """The values in which two grids differ, as "name a vs b" texts."""
        return [f"{field.name} {getattr(self, field.name):g} vs {getattr(other, field.name):g}"
                for field in fields(self) if getattr(self, field.name) != getattr(other, field.name)]


def read_dataset_grid(dataset):
    """The grid a dataset folder's volumes were imaged on, from the grid file
    echo_imager writes beside them, or from a dataset file's grid_config
    attribute; None for a dataset without one (imaged before the file was
    written)."""
    if fmt.is_file_layout(dataset):
        text = fmt.read_file_grid_text(dataset)
        return None if text is None else GridGeometry.from_text(text, f"{dataset} (grid_config)")
    path = os.path.join(dataset, DATASET_GRID_NAME)
    if not os.path.exists(path):
        return None
    return GridGeometry.from_file(path)
