"""Samples of echo_imager's datasets with NumPy: one dataset folder, or the
index of many that the imaging workflow writes. Volumes are memory-mapped."""

import csv
import os
from dataclasses import dataclass

import numpy as np

from .grid_geometry import GridFileError, read_dataset_grid

VOLUME_DTYPE = np.dtype("<f4")
LABEL_FILES = {True: "train_output.txt", False: "train_output_no_check.txt"}
# Rows of a sample's positions; columns are the fractional grid indices ix, iy, iz.
POSITION_ROWS = ("left_palm", "left_wrist", "right_palm", "right_wrist")
INDEX_NAME = "index.csv"
INFO_NAME = "data_info.txt"
CLASS_NAMES = ("none", "left", "right", "both")


class DatasetError(Exception):
    """A dataset or an index that cannot be read as it should be."""


class ShapeError(DatasetError, ValueError):
    """Volumes whose shape or size differs from what data_info.txt gives."""


class MissingFileError(DatasetError, FileNotFoundError):
    """A file that a dataset or an index names is not there."""


class GridMismatchError(DatasetError):
    """Volumes imaged on another grid than a model or the rest of a set."""


def check_same_grid(expected, expected_where, found, found_where, advice=""):
    """Raises GridMismatchError, in one line naming both grids, when `found`
    (a GridGeometry, or None: not known) differs from `expected` in any value."""
    if expected is None or found is None or expected == found:
        return
    raise GridMismatchError(f"{found_where}: imaged on the grid {found.describe()}, but {expected_where} "
                            f"has {expected.describe()} (they differ in "
                            f"{', '.join(found.differences(expected))}){advice}")


@dataclass(frozen=True)
class Sample:
    recording: str  # the recording's name (a workflow folder), or the folder holding dataset/
    dataset: str  # the dataset folder holding the sample's volumes
    name: str  # the linear volume's file name, data<N>.raw; the log one is logc_data<N>.raw
    label_class: int  # 0 none, 1 left, 2 right, 3 both hands
    positions: np.ndarray  # 4 x 3 float32: POSITION_ROWS by (ix, iy, iz); 0.0 for an absent hand

    def volume_path(self, log=False):
        return os.path.join(self.dataset, ("logc_" if log else "") + self.name)


def format_steps(steps):
    return " x ".join(map(str, steps))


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
    """Samples of a workflow index (rows of the chosen label file, each
    recording's volumes in <index folder>/<recording>/dataset/) and the
    number of rows it has."""
    root = os.path.dirname(os.path.abspath(index_path))
    samples = []
    number = 1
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
    return samples, number - 1


class TrainingSet:
    """The samples of one dataset folder (holding data_info.txt), of the
    workflow's index (index.csv, or the folder holding it), or of a list of
    these, whose volumes must then all have the same shape.

    checked: labels of train_output.txt (hands outside the grid dropped), or
    with False those of train_output_no_check.txt. log: volumes log-compressed
    (logc_data<N>.raw) instead of linear (data<N>.raw).

    training_set[i] is (volume, class, positions): the volume a read-only
    memory map indexed [iz, ix, iy], positions a 4 x 3 array (see Sample).
    A set without samples raises DatasetError saying why."""

    def __init__(self, path, checked=True, log=False):
        self.log = log
        if isinstance(path, (list, tuple)):
            if not path:
                raise DatasetError("no dataset folder or index given")
            parts = [TrainingSet(part, checked, log) for part in path]
            for part, part_path in zip(parts[1:], path[1:]):
                if part.steps != parts[0].steps:
                    raise ShapeError(f"{part_path}: volumes of {format_steps(part.steps)} steps, "
                                     f"{path[0]} has {format_steps(parts[0].steps)} "
                                     "(x_steps x y_steps x z_steps)")
            self.steps = parts[0].steps
            self.samples = [sample for part in parts for sample in part.samples]
        else:
            self.steps, self.samples = self._read(os.fspath(path), checked)
        self.grid = self._common_grid()
        x_steps, y_steps, z_steps = self.steps
        self.shape = (z_steps, x_steps, y_steps)  # a volume's array shape
        self.volume_bytes = VOLUME_DTYPE.itemsize * x_steps * y_steps * z_steps

    def _read(self, path, checked):
        if os.path.isdir(path) and os.path.exists(os.path.join(path, INDEX_NAME)):
            path = os.path.join(path, INDEX_NAME)
        if os.path.isdir(path):
            steps = read_steps(os.path.join(path, INFO_NAME))
            recording = os.path.basename(os.path.dirname(os.path.abspath(path)))
            samples = read_label_file(path, recording, checked)
            if not samples:
                raise DatasetError(f"{os.path.join(path, LABEL_FILES[checked])}: no samples "
                                   "(the label file has no lines)")
        elif os.path.isfile(path):
            steps = read_steps(os.path.join(os.path.dirname(path), INFO_NAME))
            samples, rows = read_index(path, checked)
            if not samples:
                raise DatasetError(f"{path}: no samples with checked={int(checked)} "
                                   f"({LABEL_FILES[checked]} labels); the index has {rows} rows"
                                   + (", all of the other label file" if rows else ""))
            self._check_recording_shapes(steps, samples)
        else:
            raise MissingFileError(f"{path}: no dataset folder (with {INFO_NAME}) "
                                   f"and no index ({INDEX_NAME})")
        return steps, samples

    @staticmethod
    def _check_recording_shapes(steps, samples):
        for dataset in sorted({sample.dataset for sample in samples}):
            dataset_steps = read_steps(os.path.join(dataset, INFO_NAME))
            if dataset_steps != steps:
                raise ShapeError(
                    f"{dataset}: volumes of {format_steps(dataset_steps)} steps, the index's "
                    f"{INFO_NAME} gives {format_steps(steps)} (x_steps x y_steps x z_steps)")

    def _common_grid(self):
        """The grid (GridGeometry) of every dataset of the set, None when no
        dataset names its grid; a set whose datasets' grids differ is refused."""
        grid, where = None, None
        for dataset in sorted({sample.dataset for sample in self.samples}):
            try:
                dataset_grid = read_dataset_grid(dataset)
            except GridFileError as error:
                raise DatasetError(str(error)) from None
            if dataset_grid is None:
                continue
            if grid is None:
                grid, where = dataset_grid, dataset
            check_same_grid(grid, where, dataset_grid, dataset, "; a set takes volumes of one grid only")
        return grid

    def __len__(self):
        return len(self.samples)

    @property
    def targets(self):
        """Every sample's class, in sample order."""
        return [sample.label_class for sample in self.samples]

    @property
    def class_counts(self):
        """Samples per class: none, left, right, both."""
        return np.bincount(self.targets, minlength=len(CLASS_NAMES))

    def _volume_problem(self, path):
        try:
            size = os.path.getsize(path)
        except FileNotFoundError:
            return MissingFileError(f"{path}: no such volume file")
        if size != self.volume_bytes:
            return ShapeError(f"{path}: {size} bytes, expected {self.volume_bytes} "
                              f"({format_steps(self.steps)} float32 values, {INFO_NAME})")
        return None

    def validate(self, logs=None):
        """Checks the size of every volume that would be read (the log or
        linear ones of the set, or those of `logs`, a list of log flags) and
        raises one error naming each missing or wrongly sized file: ShapeError
        when any file is wrongly sized, MissingFileError when all bad ones are
        missing."""
        problems = [problem for sample in self.samples
                    for log in ([self.log] if logs is None else logs)
                    if (problem := self._volume_problem(sample.volume_path(log))) is not None]
        if problems:
            kind = ShapeError if any(isinstance(p, ShapeError) for p in problems) else MissingFileError
            raise kind(f"{len(problems)} of {len(self.samples)} samples' volumes cannot be read:\n"
                       + "\n".join(str(problem) for problem in problems))

    def volume(self, index, log=None):
        """Sample index's volume as a read-only memory map indexed [iz, ix, iy]."""
        path = self.samples[index].volume_path(self.log if log is None else log)
        problem = self._volume_problem(path)
        if problem is not None:
            raise problem
        return np.memmap(path, dtype=VOLUME_DTYPE, mode="r", shape=self.shape)

    def __getitem__(self, index):
        sample = self.samples[index]
        return self.volume(index), sample.label_class, sample.positions

    def subset(self, indices):
        """A set of the samples at `indices`, with this set's shape and volumes."""
        part = object.__new__(TrainingSet)
        part.__dict__.update(self.__dict__)
        part.samples = [self.samples[index] for index in indices]
        return part
