"""Loads the training datasets that echo_imager writes (one dataset/ folder, or
the imaging workflow's index of many) into NumPy and, when it is installed,
PyTorch.

    from echo_dataset import TrainingSet
    training_set = TrainingSet("dataset")               # or the workflow's index.csv
    volume, label_class, positions = training_set[0]    # memory-mapped [iz, ix, iy]
"""

from .training_set import (DatasetError, MissingFileError, Sample, ShapeError, TrainingSet,
                           POSITION_ROWS)

__all__ = ["DatasetError", "MissingFileError", "POSITION_ROWS", "Sample", "ShapeError",
           "TrainingSet", "VolumeDataset"]


def __getattr__(name):
    # PyTorch is optional: only the dataset class needs it.
    if name == "VolumeDataset":
        try:
            from .torch_dataset import VolumeDataset
        except ModuleNotFoundError as error:
            if error.name != "torch":
                raise
            raise ImportError("echo_dataset.VolumeDataset needs PyTorch (Debian: python3-torch; "
                              "pip: pip install torch)") from None
        return VolumeDataset
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
