"""Samples of echo_imager's datasets with NumPy: one dataset folder, or the
index of many that the imaging workflow writes. Volumes are memory-mapped."""

import csv
import os
from dataclasses import dataclass

import numpy as np

from . import dataset_format as fmt
from .dataset_format import (CLASS_NAMES, INFO_NAME, LABEL_FILES, POSITION_ROWS, DatasetError,
                             MissingFileError, ShapeError, format_steps, read_steps)
from .grid_geometry import GridFileError, read_dataset_grid

VOLUME_DTYPE = np.dtype("<f4")
INDEX_NAME = "index.csv"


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
    recording: str  # the recording's name (a workflow folder), or the folder holding the dataset
    dataset: str  # the dataset folder holding the sample's volumes, or the dataset file
    name: str  # data<N>.raw: the linear volume's file in a folder; frame N of a file
    label_class: int  # 0 none, 1 left, 2 right, 3 both hands
    positions: np.ndarray  # 4 x 3 float32: POSITION_ROWS by (ix, iy, iz); 0.0 for an absent hand
    row: int = None  # frame of a dataset file; None in a folder

    def volume_path(self, log=False):
        """The volume's file: in a folder data<N>.raw or logc_data<N>.raw, else the dataset file."""
        return self.dataset if self.row is not None else fmt.folder_volume_path(self.dataset, self.name, log)


def parse_label(fields, where):
    """Class and 4 x 3 positions from a label's class field and twelve indices."""
    label_class, positions = fmt.parse_label(fields, where)
    return label_class, np.array(positions, dtype=np.float32).reshape(len(POSITION_ROWS), 3)


def to_samples(rows, recording, dataset, in_file):
    return [Sample(recording, dataset, name, label_class,
                   np.array(positions, dtype=np.float32).reshape(len(POSITION_ROWS), 3),
                   fmt.sample_number(name) if in_file else None)
            for name, label_class, positions in rows]


def read_label_file(dataset, recording, checked):
    """Samples of one dataset folder's label file."""
    rows = fmt.read_label_file(os.path.join(dataset, LABEL_FILES[checked]))
    return to_samples(rows, recording, dataset, False)


def read_dataset_file(path, recording, checked):
    """Steps, samples and problems (what a run that did not end left out) of a dataset file."""
    steps, rows, problems = fmt.read_file_labels(path, checked)
    return steps, to_samples(rows, recording, path, True), problems


def dataset_steps(dataset):
    """The steps of a dataset folder (its data_info.txt) or file."""
    if fmt.is_file_layout(dataset):
        with fmt.open_file(dataset) as handle:
            return fmt.file_steps(handle)
    return read_steps(os.path.join(dataset, INFO_NAME))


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
                file_name, _, frame = row[1].rpartition(":")
                if file_name:  # "<file>:<frame>": frame of the recording's dataset file
                    if not frame.isdigit():
                        raise DatasetError(f"{where}: sample {row[1]!r}: expected <file>:<frame number>")
                    samples.append(Sample(row[0], os.path.join(root, row[0], file_name),
                                          fmt.sample_name(int(frame)), label_class, positions, int(frame)))
                else:
                    dataset = os.path.join(root, row[0], "dataset")
                    samples.append(Sample(row[0], dataset, row[1], label_class, positions))
    except FileNotFoundError:
        raise MissingFileError(f"{index_path}: no such file") from None
    return samples, number - 1


class TrainingSet:
    """The samples of one dataset folder (holding data_info.txt), of a
    dataset file (dataset.h5, or the .part of a run that did not end), of the
    workflow's index (index.csv, or the folder holding it), or of a list of
    these, whose volumes must then all have the same shape.

    checked: labels of train_output.txt (hands outside the grid dropped), or
    with False those of train_output_no_check.txt. log: volumes log-compressed
    (logc_data<N>.raw) instead of linear (data<N>.raw).

    training_set[i] is (volume, class, positions): the volume a read-only
    memory map indexed [iz, ix, iy] (from a file: an array, float32 whatever
    the file's dtype; the other volume derived with log = 20 ln(1 + linear)),
    positions a 4 x 3 array (see Sample). A set without samples raises
    DatasetError saying why. `problems` lists what dataset files of runs
    that did not end left out (validate raises them)."""

    def __init__(self, path, checked=True, log=False):
        self.log = log
        self.problems = []
        self.files = fmt.FileVolumes()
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
            self.problems = [problem for part in parts for problem in part.problems]
        else:
            self.steps, self.samples = self._read(os.fspath(path), checked)
        self.grid = self._common_grid()
        x_steps, y_steps, z_steps = self.steps
        self.shape = (z_steps, x_steps, y_steps)  # a volume's array shape
        self.volume_bytes = VOLUME_DTYPE.itemsize * x_steps * y_steps * z_steps

    def _read(self, path, checked):
        if os.path.isdir(path) and os.path.exists(os.path.join(path, INDEX_NAME)):
            path = os.path.join(path, INDEX_NAME)
        if os.path.isdir(path) and not os.path.exists(os.path.join(path, INFO_NAME)) \
                and fmt.find_dataset(path) not in (None, os.path.join(path, fmt.FOLDER_NAME)):
            path = fmt.find_dataset(path)  # a working folder holding a dataset file
        if fmt.is_file_layout(path):
            recording = os.path.basename(os.path.dirname(os.path.abspath(path)))
            steps, samples, self.problems = read_dataset_file(path, recording, checked)
            if not samples:
                raise DatasetError(f"{path}: no samples (the file holds no frames)"
                                   + "".join("; " + problem for problem in self.problems))
        elif os.path.isdir(path):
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
            steps_found = dataset_steps(dataset)
            if steps_found != steps:
                raise ShapeError(
                    f"{dataset}: volumes of {format_steps(steps_found)} steps, the index's "
                    f"{INFO_NAME} gives {format_steps(steps)} (x_steps x y_steps x z_steps)")

    def __getstate__(self):
        state = dict(self.__dict__)
        state["files"] = fmt.FileVolumes()  # a worker process opens its own handles
        return state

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

    def _file_problem(self, sample):
        try:
            steps, frames = self.files.shape_of(sample.dataset)
        except DatasetError as error:
            return error
        if steps != self.steps:
            return ShapeError(f"{sample.dataset}: volumes of {format_steps(steps)} steps, "
                              f"the set's are {format_steps(self.steps)}")
        if sample.row >= frames:
            return MissingFileError(f"{sample.dataset}: no frame {sample.row} (the file holds {frames})")
        return None

    def _volume_problem(self, path, sample=None):
        if sample is not None and sample.row is not None:
            return self._file_problem(sample)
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
                    if (problem := self._volume_problem(sample.volume_path(log), sample)) is not None]
        # A file problem once, not once per frame and volume.
        problems = list({str(problem): problem for problem in problems}.values())
        problems += [MissingFileError(problem) for problem in self.problems]
        if problems:
            kind = ShapeError if any(isinstance(p, ShapeError) for p in problems) else MissingFileError
            raise kind(f"{len(problems)} of {len(self.samples)} samples' volumes cannot be read:\n"
                       + "\n".join(str(problem) for problem in problems))

    def volume(self, index, log=None, decode=None):
        """Sample index's volume indexed [iz, ix, iy]: a read-only memory map
        of a folder's file, an array of a dataset file's frame (decoded by
        decode(stored array, log8 step or None, log) when given)."""
        sample = self.samples[index]
        log = self.log if log is None else log
        path = sample.volume_path(log)
        problem = self._volume_problem(path, sample)
        if problem is not None:
            raise problem
        if sample.row is not None:
            return self.files.volume(path, sample.row, log, decode)
        return np.memmap(path, dtype=VOLUME_DTYPE, mode="r", shape=self.shape)

    def read_volume(self, index, log, out, scratch):
        """Sample index's volume as stored, without a memory map: a folder's
        file read straight into `out` (a contiguous float32 array of the
        volume's shape), a dataset file's frame into `out` when stored as
        float32, else into scratch(dtype) (a buffer the caller may reuse).
        Gives (array, log8 step or None, whether the array is the log
        volume); the caller decodes it into `out` where it is not already."""
        sample = self.samples[index]
        path = sample.volume_path(log)
        problem = self._volume_problem(path, sample)
        if problem is not None:
            raise problem
        if sample.row is not None:
            step = self.files.step(path)
            stored = self.files.stored(path, sample.row, lambda dtype: out if dtype == out.dtype else scratch(dtype))
            return stored, step, step is not None
        if not VOLUME_DTYPE.isnative:
            return np.memmap(path, dtype=VOLUME_DTYPE, mode="r", shape=self.shape), None, log
        try:
            descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        except FileNotFoundError:
            raise MissingFileError(f"{path}: no such volume file") from None
        try:
            read = os.preadv(descriptor, [out], 0)
        finally:
            os.close(descriptor)
        if read != out.nbytes:  # cut short since its size was checked
            raise ShapeError(f"{path}: {read} bytes, expected {self.volume_bytes} "
                             f"({format_steps(self.steps)} float32 values, {INFO_NAME})")
        return out, None, log

    def __getitem__(self, index):
        sample = self.samples[index]
        return self.volume(index), sample.label_class, sample.positions

    def subset(self, indices):
        """A set of the samples at `indices`, with this set's shape and volumes."""
        part = object.__new__(TrainingSet)
        part.__dict__.update(self.__dict__)
        part.samples = [self.samples[index] for index in indices]
        return part
