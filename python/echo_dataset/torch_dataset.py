"""echo_imager's samples as a PyTorch dataset."""

import numpy as np
import torch
from torch.utils.data import Dataset

from .training_set import TrainingSet


class VolumeDataset(Dataset):
    """Yields (volume, class, positions) per sample of a dataset folder or of
    the workflow's index (see TrainingSet for path, checked and log): the
    volume a float32 tensor [iz, ix, iy] (after `transform`, when given), the
    class an int, positions a 4 x 3 float32 tensor. A DataLoader batches them
    into [batch, iz, ix, iy], [batch] and [batch, 4, 3]."""

    def __init__(self, path, checked=True, log=False, transform=None):
        self.training_set = path if isinstance(path, TrainingSet) else TrainingSet(path, checked, log)
        self.transform = transform

    def __len__(self):
        return len(self.training_set)

    def __getitem__(self, index):
        volume, label_class, positions = self.training_set[index]
        tensor = torch.from_numpy(np.array(volume))
        if self.transform is not None:
            tensor = self.transform(tensor)
        return tensor, label_class, torch.from_numpy(positions.copy())
