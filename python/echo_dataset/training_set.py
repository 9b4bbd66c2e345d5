"""Samples of echo_imager's datasets with NumPy: one dataset folder, or the
index of many that the imaging workflow writes. Volumes are memory-mapped."""

import csv
import os
from dataclasses import dataclass

import numpy as np

VOLUME_DTYPE = np.dtype("<f4")
LABEL_FILES = {True: "train_output.txt", False: "train_output_no_check.txt"}
# Rows of a sample's positions; columns are the fractional grid indices ix, iy, iz.
POSITION_ROWS = ("left_palm", "left_wrist", "right_palm", "right_wrist")
INDEX_NAME = "index.csv"
INFO_NAME = "data_info.txt"


class DatasetError(Exception):
    """A dataset or an index that cannot be read as it should be."""


class ShapeError(DatasetError, ValueError):
    """Volumes whose shape or size differs from what data_info.txt gives."""


class MissingFileError(DatasetError, FileNotFoundError):
    """A file that a dataset or an index names is not there."""


@dataclass(frozen=True)
class Sample:
    recording: str  # the recording's name (a workflow folder), or the folder holding dataset/
    dataset: str  # the dataset folder holding the sample's volumes
    name: str  # the linear volume's file name, data<N>.raw; the log one is logc_data<N>.raw
    label_class: int  # 0 none, 1 left, 2 right, 3 both hands
    positions: np.ndarray  # 4 x 3 float32: POSITION_ROWS by (ix, iy, iz); 0.0 for an absent hand

    def volume_path(self, log=False):
        return os.path.join(self.dataset, ("logc_" if log else "") + self.name)


def read_steps(info_path):
    """(x_steps, y_steps, z_steps) from a data_info.txt."""
    try:
        with open(info_path, encoding="utf-8") as info:
            fields = info.read().split()
    except FileNotFoundError:
        raise MissingFileError(f"{info_path}: no such file (it gives the volumes' shape)") from None
    try:
        steps = tuple(int(field) for field in fields)
    except ValueError:
        steps = ()
    if len(steps) != 3 or min(steps) < 1:
        raise DatasetError(f"{info_path}: expected three positive step counts "
                           f"(x_steps, y_steps, z_steps), found {' '.join(fields)!r}")
    return steps


def parse_label(fields, where):
    """Class and 4 x 3 positions from a label's class field and twelve indices."""
    try:
        if len(fields) != 13 or fields[0] not in ("0", "1", "2", "3"):
            raise ValueError
        positions = np.array([float(value) for value in fields[1:]], dtype=np.float32)
    except ValueError:
        raise DatasetError(f"{where}: expected a class 0-3 and 12 grid indices, "
                           f"found {', '.join(fields)!r}") from None
    return int(fields[0]), positions.reshape(len(POSITION_ROWS), 3)


def read_label_file(dataset, recording, checked):
    """Samples of one dataset folder's label file."""
    path = os.path.join(dataset, LABEL_FILES[checked])
    samples = []
    try:
        with open(path, encoding="utf-8") as labels:
            for number, line in enumerate(labels, 1):
                name, *fields = (field.strip() for field in line.split(","))
                label_class, positions = parse_label(fields, f"{path}:{number}")
                samples.append(Sample(recording, dataset, name, label_class, positions))
    except FileNotFoundError:
        raise MissingFileError(f"{path}: no such file") from None
    return samples


def read_index(index_path, checked):
    """Samples of a workflow index: rows of the chosen label file, each
    recording's volumes in <index folder>/<recording>/dataset/."""
    root = os.path.dirname(os.path.abspath(index_path))
    samples = []
    try:
        with open(index_path, newline="", encoding="utf-8") as index:
            rows = csv.reader(index)
            header = next(rows, None)
            # The recording's notes (hand_file, incomplete) follow `checked`.
            if not header or header[:3] != ["recording", "sample", "class"] or len(header) < 16 \
                    or header[15] != "checked":
                raise DatasetError(f"{index_path}: not an index of the imaging workflow "
                                   f"(its first line is {','.join(header or [])!r})")
            for number, row in enumerate(rows, 2):
                where = f"{index_path}:{number}"
                if len(row) != len(header) or row[15] not in ("0", "1"):
                    raise DatasetError(f"{where}: expected {len(header)} fields with checked 0 or 1 "
                                       f"in the 16th, found {','.join(row)!r}")
                if (row[15] == "1") != checked:
                    continue
                label_class, positions = parse_label(row[2:15], where)
                dataset = os.path.join(root, row[0], "dataset")
                samples.append(Sample(row[0], dataset, row[1], label_class, positions))
    except FileNotFoundError:
        raise MissingFileError(f"{index_path}: no such file") from None
    return samples


class TrainingSet:
    """The samples of one dataset folder (holding data_info.txt) or of the
    workflow's index (index.csv, or the folder holding it).

    checked: labels of train_output.txt (hands outside the grid dropped), or
    with False those of train_output_no_check.txt. log: volumes log-compressed
    (logc_data<N>.raw) instead of linear (data<N>.raw).

    training_set[i] is (volume, class, positions): the volume a read-only
    memory map indexed [iz, ix, iy], positions a 4 x 3 array (see Sample)."""

    def __init__(self, path, checked=True, log=False):
        self.log = log
        if os.path.isdir(path) and os.path.exists(os.path.join(path, INDEX_NAME)):
            path = os.path.join(path, INDEX_NAME)
        if os.path.isdir(path):
            self.steps = read_steps(os.path.join(path, INFO_NAME))
            recording = os.path.basename(os.path.dirname(os.path.abspath(path)))
            self.samples = read_label_file(path, recording, checked)
        elif os.path.isfile(path):
            self.steps = read_steps(os.path.join(os.path.dirname(path), INFO_NAME))
            self.samples = read_index(path, checked)
            self._check_recording_shapes()
        else:
            raise MissingFileError(f"{path}: no dataset folder (with {INFO_NAME}) "
                                   f"and no index ({INDEX_NAME})")
        x_steps, y_steps, z_steps = self.steps
        self.shape = (z_steps, x_steps, y_steps)  # a volume's array shape
        self.volume_bytes = VOLUME_DTYPE.itemsize * x_steps * y_steps * z_steps

    def _check_recording_shapes(self):
        for dataset in sorted({sample.dataset for sample in self.samples}):
            steps = read_steps(os.path.join(dataset, INFO_NAME))
            if steps != self.steps:
                raise ShapeError(
                    f"{dataset}: volumes of {' x '.join(map(str, steps))} steps, the index's "
                    f"{INFO_NAME} gives {' x '.join(map(str, self.steps))} (x_steps x y_steps x z_steps)")

    def __len__(self):
        return len(self.samples)

    def volume(self, index, log=None):
        """Sample index's volume as a read-only memory map indexed [iz, ix, iy]."""
        path = self.samples[index].volume_path(self.log if log is None else log)
        try:
            size = os.path.getsize(path)
        except FileNotFoundError:
            raise MissingFileError(f"{path}: no such volume file") from None
        if size != self.volume_bytes:
            x_steps, y_steps, z_steps = self.steps
            raise ShapeError(f"{path}: {size} bytes, expected {self.volume_bytes} "
                             f"({x_steps} x {y_steps} x {z_steps} float32 values, {INFO_NAME})")
        return np.memmap(path, dtype=VOLUME_DTYPE, mode="r", shape=self.shape)

    def __getitem__(self, index):
        sample = self.samples[index]
        return self.volume(index), sample.label_class, sample.positions
