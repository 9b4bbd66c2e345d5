"""The label flags (echo_dataset.label_checks) on hand-made frames: echoes
placed at known offsets, shifts and distances from their labels."""

import numpy as np
import pytest

from echo_dataset.grid_geometry import GridGeometry
from echo_dataset.label_checks import label_flags
from echo_dataset.report_measures import grid_geometry
from echo_dataset.training_set import Sample

GRID = GridGeometry(x_min=-45, z_min=-45, y_start=-150, y_range=450, xz_step=5, y_step=10)
GEOMETRY = grid_geometry({**GRID.as_dict(), **dict(zip(("x_steps", "y_steps", "z_steps"), GRID.steps))})
FRAMES = 60


def palm_path(frames=FRAMES):
    """A left palm circling inside the grid, about 2.5 cells per frame."""
    t = np.arange(frames) * 0.4
    return np.stack([9 + 5 * np.cos(t), 20 + 8 * np.sin(t), 9 + 4 * np.sin(t)], axis=1)


def samples_of(palms):
    samples = []
    for number, palm in enumerate(palms):
        positions = np.zeros((4, 3), np.float32)
        positions[0] = palm
        samples.append(Sample("rec", "rec/dataset", f"data{number}.raw", 1, positions))
    return samples


def flags_of(labels, echoes, frame_ms=5.0):
    return label_flags(samples_of(labels), list(echoes), GEOMETRY, frame_ms)


def test_echoes_on_their_labels_give_no_flag():
    path = palm_path()
    rng = np.random.default_rng(1)
    figures, flags = flags_of(path, path + rng.normal(0, 0.3, path.shape))
    assert flags == [] and figures["lag_frames"] == 0 and figures["residual_cells"] < 1


@pytest.mark.parametrize("shift", [4, -1])
def test_labels_of_another_frame_are_a_lag_of_that_many_frames(shift):
    path = palm_path(FRAMES + 10)
    echoes = path[5:5 + FRAMES]
    labels = path[5 - shift:5 - shift + FRAMES]  # frame f labelled with the hands of f - shift
    figures, flags = flags_of(labels, echoes)
    assert [flag["kind"] for flag in flags] == ["lag"]
    assert figures["lag_frames"] == shift and figures["lag_ms"] == pytest.approx(5.0 * shift)
    assert ("lag the echoes" if shift > 0 else "lead the echoes") in flags[0]["why"]


def test_a_constant_offset_across_the_ray_names_the_tracker_position():
    path = palm_path()
    figures, flags = flags_of(path + [2.5, 0, 0], path)
    assert [flag["kind"] for flag in flags] == ["offset"]
    assert figures["median_offset_cells"] == pytest.approx([2.5, 0, 0], abs=1e-6)
    assert "LEAP row" in flags[0]["why"]


def test_echoes_deeper_than_their_labels_name_the_firing_time():
    path = palm_path()
    figures, flags = flags_of(path - [0, 2, 0], path)
    assert [flag["kind"] for flag in flags] == ["offset"]
    assert "deeper than its label" in flags[0]["why"] and "firing time" in flags[0]["why"]


def test_labels_unrelated_to_the_echoes_are_far_without_an_offset_flag():
    rng = np.random.default_rng(3)
    labels = rng.uniform([2, 5, 2], [17, 40, 17], (FRAMES, 3))
    figures, flags = flags_of(labels, palm_path())
    assert [flag["kind"] for flag in flags] == ["far"] and figures["residual_cells"] > 3


def test_too_few_hands_or_palms_without_indices_are_not_judged():
    path = palm_path(7)
    figures, flags = flags_of(path + [5, 0, 0], path)
    assert flags == [] and "8 needed" in figures["note"]
    labels = palm_path()
    labels[::2] = np.nan  # hands at the tracker's origin: no finite indices
    figures, flags = flags_of(labels, palm_path())
    assert flags == [] and figures["frames_with_hands"] == FRAMES // 2
