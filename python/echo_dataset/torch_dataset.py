"""echo_imager's samples as a PyTorch dataset."""

import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import torch
from torch.utils.data import Dataset, get_worker_info

from .recording_split import recording_indices
from .training_set import TrainingSet


def decode_to_tensor(stored, step, log):
    """A dataset file's stored volume as a float32 tensor (PyTorch converts
    float16 and uint8 with the processor's vector instructions)."""
    tensor = torch.from_numpy(stored).to(torch.float32)
    if step is not None:
        tensor *= step
    if log == (step is not None):
        return tensor
    return 20.0 * torch.log1p(tensor) if log else torch.expm1(tensor / 20.0)


class VolumeDataset(Dataset):
    """Yields (volume, class, positions) per sample of a dataset folder, of
    the workflow's index, or of a list of them (see TrainingSet for path,
    checked and log): the volume a float32 tensor [iz, ix, iy], the class an
    int, positions a 4 x 3 float32 tensor. A DataLoader batches them into
    [batch, iz, ix, iy], [batch] and [batch, 4, 3].

    log="both": the linear and the log volume as two channels [2, iz, ix, iy].
    channel_axis: a single volume as [1, iz, ix, iy], as Conv3d wants.
    transform(volume) replaces the volume; target_transform(class, positions)
    returns the (class, positions) to yield instead.

    `targets` and `class_counts` (none, left, right, both) are the classes as
    labelled, e.g. for a WeightedRandomSampler."""

    def __init__(self, path, checked=True, log=False, transform=None, target_transform=None,
                 channel_axis=False):
        both = isinstance(log, str)
        if both and log != "both":
            raise ValueError(f"log={log!r}: expected False, True or 'both'")
        if isinstance(path, TrainingSet):
            self.training_set = path
        else:
            self.training_set = TrainingSet(path, checked, False if both else log)
        self.logs = [False, True] if both else [self.training_set.log]
        self.log = log
        self.channel_axis = channel_axis or both
        self.transform = transform
        self.target_transform = target_transform

    def __len__(self):
        return len(self.training_set)

    @property
    def targets(self):
        return torch.tensor(self.training_set.targets, dtype=torch.int64)

    @property
    def class_counts(self):
        return torch.from_numpy(self.training_set.class_counts)

    def validate(self):
        """Checks every volume's size up front; raises one error naming every bad file."""
        self.training_set.validate(self.logs)
        return self

    def subset(self, indices):
        """The same kind of dataset over the samples at `indices`."""
        part = object.__new__(VolumeDataset)
        part.__dict__.update(self.__dict__)
        part.training_set = self.training_set.subset(indices)
        return part

    def __getitems__(self, indices):
        """A DataLoader's batch of samples, read by torch's intra-op threads
        (torch.get_num_threads()) in the main process; one after the other in
        a DataLoader worker, which is a reader of its own. Copying a memory
        map, inflating a chunk and converting it let the other threads run.
        With a transform, one after the other."""
        threads = 1 if get_worker_info() is not None else min(torch.get_num_threads(), len(indices))
        if self.transform is not None or self.target_transform is not None:
            threads = 1  # a transform's random draws stay in the order of the samples
        if threads <= 1:
            return [self[index] for index in indices]
        return list(reading_pool(threads).map(self.__getitem__, indices))

    def __getitem__(self, index):
        volumes = [self.training_set.volume(index, log, decode_to_tensor) for log in self.logs]
        # A memory map is copied out of the page cache into the tensor.
        volumes = [torch.from_numpy(np.array(v)) if isinstance(v, np.ndarray) else v for v in volumes]
        tensor = torch.stack(volumes) if self.channel_axis else volumes[0]
        if self.transform is not None:
            tensor = self.transform(tensor)
        sample = self.training_set.samples[index]
        label_class, positions = sample.label_class, torch.from_numpy(sample.positions.copy())
        if self.target_transform is not None:
            label_class, positions = self.target_transform(label_class, positions)
        return tensor, label_class, positions


_pools = {}  # (process, threads): the threads that read a batch's samples


def reading_pool(threads):
    key = (os.getpid(), threads)  # a pool is not inherited through fork
    pool = _pools.get(key)
    if pool is None:
        pool = _pools[key] = ThreadPoolExecutor(threads, thread_name_prefix="echo_dataset")
    return pool


def split_by_recording(dataset, val_fraction=0.2, seed=0):
    """(training set, validation set) of a VolumeDataset, whole recordings on
    each side, the same for the same seed (see recording_indices)."""
    training, validation = recording_indices(dataset.training_set, val_fraction, seed)
    return dataset.subset(training), dataset.subset(validation)
