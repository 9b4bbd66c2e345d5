"""Loads the training datasets that echo_imager writes (one dataset/ folder,
one dataset.h5 file, or the imaging workflow's index of many) into NumPy and,
when it is installed, PyTorch. The layouts are read by dataset_format.

    from echo_dataset import TrainingSet
    training_set = TrainingSet("dataset")               # or dataset.h5, or the workflow's index.csv
    volume, label_class, positions = training_set[0]    # [iz, ix, iy]
    palms_mm = training_set.grid.positions_mm(positions)  # the grid it was imaged on
"""

from .grid_geometry import GridGeometry, read_dataset_grid
from .recording_split import recording_indices
from .training_set import (CLASS_NAMES, DatasetError, GridMismatchError, MissingFileError, Sample,
                           ShapeError, TrainingSet, POSITION_ROWS)

__all__ = ["CLASS_NAMES", "DatasetError", "GridGeometry", "GridMismatchError", "MissingFileError",
           "POSITION_ROWS", "Sample", "ShapeError", "TrainingSet", "VolumeDataset", "read_dataset_grid",
           "recording_indices", "split_by_recording"]

TORCH_NAMES = ("VolumeDataset", "split_by_recording")


def __getattr__(name):
    # PyTorch is optional: only the dataset class and its split need it.
    if name in TORCH_NAMES:
        try:
            from . import torch_dataset
        except ModuleNotFoundError as error:
            if error.name != "torch":
                raise
            raise ImportError(f"echo_dataset.{name} needs PyTorch (Debian: python3-torch; "
                              "pip: pip install torch)") from None
        return getattr(torch_dataset, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
