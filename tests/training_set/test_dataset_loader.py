"""The dataset loader (python/echo_dataset) over the workflow's index and over
one dataset folder, with NumPy and PyTorch."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader

from conftest import GOOD_RECORDINGS, SMALL_GRID, SMALL_STEPS, SOURCE_DIR, read_labels
from echo_dataset import (DatasetError, GridGeometry, GridMismatchError, MissingFileError, ShapeError,
                          TrainingSet, VolumeDataset)

X_STEPS, Y_STEPS, Z_STEPS = SMALL_STEPS


def expected_samples(out, label_file):
    """(volume file, class, 4 x 3 positions) of every good recording, from the files themselves."""
    samples = []
    for name in sorted(GOOD_RECORDINGS):
        dataset = out / name / "dataset"
        for sample, label_class, values in read_labels(dataset / label_file):
            samples.append((dataset / sample, label_class, np.array(values, np.float32).reshape(4, 3)))
    return samples


def read_volume(path):
    return np.fromfile(path, dtype="<f4").reshape(Z_STEPS, X_STEPS, Y_STEPS)


@pytest.mark.parametrize("checked, label_file", [(True, "train_output.txt"),
                                                 (False, "train_output_no_check.txt")])
@pytest.mark.parametrize("log", [False, True])
def test_data_loader_over_the_index_yields_the_files(imaged_set, checked, label_file, log):
    _, out, _ = imaged_set
    expected = expected_samples(out, label_file)
    loader = DataLoader(VolumeDataset(out / "index.csv", checked=checked, log=log), batch_size=3,
                        num_workers=2 if log else 0)
    batches = list(loader)
    assert [len(classes) for _, classes, _ in batches] == [3, 3, 1]
    volumes = torch.cat([volume for volume, _, _ in batches])
    classes = torch.cat([label_class for _, label_class, _ in batches])
    positions = torch.cat([position for _, _, position in batches])
    assert volumes.shape == (len(expected), Z_STEPS, X_STEPS, Y_STEPS) and volumes.dtype == torch.float32
    assert classes.tolist() == [label_class for _, label_class, _ in expected]
    assert positions.shape == (len(expected), 4, 3)
    assert np.array_equal(positions.numpy(), np.stack([position for _, _, position in expected]))
    for volume, (path, _, _) in zip(volumes, expected):
        file = path.with_name("logc_" + path.name) if log else path
        assert np.array_equal(volume.numpy(), read_volume(file))
    assert volumes.abs().sum() > 0


def test_dataset_folder_gives_memory_mapped_volumes(imaged_set):
    _, out, _ = imaged_set
    dataset = out / "hands_a" / "dataset"
    training_set = TrainingSet(str(dataset))
    volume, label_class, positions = training_set[1]
    assert isinstance(volume, np.memmap) and not volume.flags.writeable
    assert volume.shape == (Z_STEPS, X_STEPS, Y_STEPS)
    sample, expected_class, values = read_labels(dataset / "train_output.txt")[1]
    assert training_set.samples[1].name == sample and training_set.samples[1].recording == "hands_a"
    assert (label_class, positions.ravel().tolist()) == (expected_class, pytest.approx(values))
    assert np.array_equal(volume, read_volume(dataset / sample))
    # The hand of a class-1 sample lies inside the grid.
    assert label_class == 1 and 0 < positions[0, 1] < Y_STEPS


def test_the_set_knows_the_grid_it_was_imaged_on(imaged_set, tmp_path):
    _, out, _ = imaged_set
    (tmp_path / "grid.txt").write_text(SMALL_GRID)
    grid = GridGeometry.from_file(tmp_path / "grid.txt")
    assert TrainingSet(str(out)).grid == grid == TrainingSet(out / "hands_a" / "dataset").grid
    assert grid.steps == SMALL_STEPS


@pytest.fixture
def copied_set(imaged_set, tmp_path):
    """A copy of the workflow's output to spoil."""
    _, out, _ = imaged_set
    copy = tmp_path / "set"
    shutil.copytree(out, copy)
    return copy


def truncate(path):
    with open(path, "r+b") as file:
        file.truncate(os.path.getsize(path) - 4)


def append_value(path):
    with open(path, "ab") as file:
        file.write(b"\0\0\0\0")


@pytest.mark.parametrize("spoil, error, text", [
    (truncate, ShapeError, "bytes, expected 36000 (15 x 40 x 15 float32 values"),
    (append_value, ShapeError, "36004 bytes, expected 36000"),
    (os.remove, MissingFileError, "no such volume file"),
])
def test_a_spoiled_volume_raises_when_it_is_read(copied_set, spoil, error, text):
    spoil(copied_set / "hands_c" / "dataset" / "logc_data1.raw")
    dataset = VolumeDataset(copied_set, log=True)
    assert dataset[0][0].shape == (Z_STEPS, X_STEPS, Y_STEPS)
    spoiled = [i for i, sample in enumerate(dataset.training_set.samples)
               if (sample.recording, sample.name) == ("hands_c", "data1.raw")]
    with pytest.raises(error, match="logc_data1.raw: .*" + text.replace("(", r"\(")):
        dataset[spoiled[0]]
    with pytest.raises(error):
        list(DataLoader(dataset, batch_size=4))


@pytest.mark.parametrize("spoil, error, text", [
    (lambda out: (out / "hands_c" / "dataset" / "data_info.txt").write_text("15\n41\n15\n"),
     ShapeError, "hands_c/dataset: volumes of 15 x 41 x 15 steps, the index's data_info.txt gives 15 x 40 x 15"),
    (lambda out: os.remove(out / "hands_c" / "dataset" / "data_info.txt"),
     MissingFileError, "data_info.txt: no such file"),
    (lambda out: os.remove(out / "data_info.txt"), MissingFileError, "data_info.txt: no such file"),
    (lambda out: (out / "data_info.txt").write_text("15\n40\n"), DatasetError,
     "expected three positive step counts"),
    (lambda out: open(out / "index.csv", "a").write("hands_a,data9.raw,4,0,0,0,0,0,0,0,0,0,0,0,0,1,1,\n"),
     DatasetError, "index.csv:16: expected a class 0-3 and 12 grid indices"),
    (lambda out: (out / "index.csv").write_text("sample, class\n"), DatasetError,
     "not an index of the imaging workflow"),
    (lambda out: (out / "hands_c" / "dataset" / "grid_config.txt").write_text(
        SMALL_GRID.replace("\n-100\n", "\n-150\n")), GridMismatchError,
     "hands_c/dataset: imaged on the grid x_min -130, z_min -130, y_start -150, .*, but .*hands_a/dataset "
     r"has .* \(they differ in y_start -150 vs -100\); a set takes volumes of one grid only"),
    (lambda out: (out / "hands_a" / "dataset" / "grid_config.txt").write_text("0\n1\n"), DatasetError,
     "hands_a/dataset/grid_config.txt: expected eight lines"),
])
def test_an_index_that_does_not_match_its_datasets_raises(copied_set, spoil, error, text):
    spoil(copied_set)
    with pytest.raises(error, match=text):
        TrainingSet(str(copied_set))


def test_a_malformed_label_line_and_a_missing_folder_raise(copied_set, tmp_path):
    dataset = copied_set / "hands_a" / "dataset"
    with open(dataset / "train_output.txt", "a") as labels:
        labels.write("data7.raw, 1, 0.5, nan-ish\n")
    with pytest.raises(DatasetError, match="train_output.txt:5: expected a sample file, a class 0-3"):
        TrainingSet(str(dataset))
    TrainingSet(str(dataset), checked=False)
    with pytest.raises(MissingFileError, match="no dataset folder"):
        TrainingSet(str(tmp_path / "nowhere"))


def test_numpy_alone_is_enough_without_the_torch_dataset(imaged_set):
    _, out, _ = imaged_set
    code = ("import sys; sys.modules['torch'] = None\n"
            "import echo_dataset\n"
            f"volume, label_class, positions = echo_dataset.TrainingSet({str(out)!r})[0]\n"
            "print(volume.shape)\n"
            "try:\n    echo_dataset.VolumeDataset\nexcept ImportError as error:\n    print(error)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python")), check=True)
    assert result.stdout.splitlines() == [
        f"({Z_STEPS}, {X_STEPS}, {Y_STEPS})",
        "echo_dataset.VolumeDataset needs PyTorch (Debian: python3-torch; pip: pip install torch)"]


def test_pip_installs_the_package_into_a_virtual_environment(imaged_set, tmp_path):
    _, out, _ = imaged_set
    source = tmp_path / "python"
    shutil.copytree(SOURCE_DIR / "python", source, ignore=shutil.ignore_patterns("__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    # Offline: the build uses the environment's own setuptools.
    before = sorted(source.rglob("*"))
    subprocess.run([str(venv / "bin" / "pip"), "install", "--quiet", "--no-index", "--no-build-isolation",
                    str(source)], check=True, cwd=tmp_path)
    assert sorted(source.rglob("*")) == before  # no build/ or egg-info in the source
    code = ("import echo_dataset, torch\n"
            f"dataset = echo_dataset.VolumeDataset({str(out / 'index.csv')!r})\n"
            "print(echo_dataset.__file__.startswith(sys.prefix), len(dataset), dataset[0][0].shape)\n")
    result = subprocess.run([str(venv / "bin" / "python"), "-c", "import sys\n" + code],
                            capture_output=True, text=True, cwd=tmp_path, check=True)
    assert result.stdout.split() == ["True", "7", "torch.Size([15,", "15,", "40])"]
