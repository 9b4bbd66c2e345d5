"""GridGeometry: grid indices to array-frame millimetres and back, against the
worked values of the imager's lookup and a grid read from its file."""

import numpy as np
import pytest

from echo_dataset.grid_geometry import GridFileError, GridGeometry

DEFAULT = GridGeometry()  # the default grid file's values: 53 x 150 x 53


@pytest.mark.parametrize("position, indices", [
    ((0.0, -100.0, 0.0), (26.0, 0.0, 26.0)),
    ((0.0, -200.0, 0.0), (26.0, 25.0, 26.0)),
    ((-260.0, -200.0, 0.0), (0.0, 25.0, 26.0)),
])
def test_positions_map_to_the_imagers_indices_and_back(position, indices):
    assert DEFAULT.indices(position) == pytest.approx(indices, abs=1e-9)
    assert DEFAULT.positions_mm(indices) == pytest.approx(position, abs=1e-9)


def test_indices_and_positions_are_inverse_over_the_fan():
    grid = GridGeometry(x_min=-45, z_min=-45, y_start=-150, y_range=450, xz_step=5, y_step=10)
    rng = np.random.default_rng(5)
    indices = rng.uniform([0, 0, 0], [19, 45, 19], size=(200, 3))
    assert grid.indices(grid.positions_mm(indices)) == pytest.approx(indices, abs=1e-9)
    # A point on the array's plane has no ray.
    assert not np.isfinite(grid.indices([10.0, 0.0, 5.0])).all()


def test_a_grid_file_reads_to_the_values_the_imager_holds(tmp_path):
    path = tmp_path / "grid.txt"
    path.write_text("1 # point-to-plane\n0\n-45.3\n-45\n-150 # near\n450\n0.1\n10\n")
    grid = GridGeometry.from_file(path)
    assert grid.distance_type == 1 and grid.x_min == float(np.float32(-45.3))
    assert grid == GridGeometry(x_min=-45.3, z_min=-45, y_start=-150, y_range=450, xz_step=0.100000001,
                                y_step=10, distance_type=1)
    assert grid.differences(DEFAULT)[0] == "x_min -45.3 vs -130"
    assert "point-to-plane delays (907 x 45 x 901 steps)" in grid.describe()
    path.write_text("0.5\n0\n-45\n-45\n-150\n450\n5\n10\n")
    with pytest.raises(GridFileError, match="distance_type must be a whole number"):
        GridGeometry.from_file(path)
