"""echo_imager's samples as a PyTorch dataset."""

import os
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import torch
from torch.utils.data import Dataset, get_worker_info

from .recording_split import recording_indices
from .training_set import TrainingSet


def decode_into(out, stored, step, stored_log, log):
    """Writes a stored volume into `out` (a float32 tensor of its shape) as
    the volume asked for: log8's steps multiplied out by NumPy in one pass
    (which keeps to its thread), float16 converted by PyTorch with the
    processor's vector instructions, and the other volume derived in place
    (log = 20 ln(1 + linear)). `stored` may be `out` itself, already read."""
    target = out.numpy()
    if step is not None:
        np.multiply(stored, np.float32(step), out=target, dtype=np.float32)
    elif stored is not target:
        if stored.dtype == np.float32:
            np.copyto(target, stored)
        else:
            out.copy_(torch.from_numpy(stored))
    if stored_log != log:
        if log:
            torch.log1p(out, out=out).mul_(20.0)
        else:
            torch.expm1(out.div_(20.0), out=out)


class BatchRow(torch.Tensor):
    """A sample's volume that is row `row` of the batch tensor `batch` that
    VolumeDataset.__getitems__ read it into: the DataLoader's default collate
    then gives that tensor itself instead of stacking a copy (in a worker:
    the batch is already in shared memory). Operations on it give plain
    tensors."""

    __torch_function__ = torch._C._disabled_torch_function_impl

    @staticmethod
    def of(batch, row):
        volume = batch[row].as_subclass(BatchRow)
        volume.batch, volume.row = batch, row
        return volume


def collate_batch_rows(volumes, *, collate_fn_map=None):
    """The batch tensor when `volumes` are its rows in order, else a stack."""
    batch = getattr(volumes[0], "batch", None)
    if batch is not None and len(volumes) == len(batch) and all(
            getattr(volume, "batch", None) is batch and volume.row == row for row, volume in enumerate(volumes)):
        return batch
    return collate_tensor_fn([volume.as_subclass(torch.Tensor) for volume in volumes], collate_fn_map=collate_fn_map)


try:
    from torch.utils.data._utils.collate import collate_tensor_fn, default_collate_fn_map
    default_collate_fn_map[BatchRow] = collate_batch_rows
except ImportError:  # a PyTorch whose collate takes no types: batches are stacked as before
    BatchRow = None


def shared_empty(shape):
    """An uninitialised float32 tensor in shared memory, as a worker's
    collate makes it, so that the batch goes to the main process as it is."""
    numel = int(np.prod(shape))
    try:
        storage = torch.empty(0).storage()._new_shared(numel)
        return torch.empty(0).new(storage).resize_(*shape)
    except (AttributeError, TypeError, RuntimeError):
        return torch.empty(shape).share_memory_()


_scratch = threading.local()  # per thread: buffers of stored frames, reused


def scratch_buffer(shape):
    def buffer(dtype):
        key = (np.dtype(dtype).str, shape)
        buffers = getattr(_scratch, "buffers", None)
        if buffers is None:
            buffers = _scratch.buffers = {}
        array = buffers.get(key)
        if array is None:
            array = buffers[key] = np.empty(shape, dtype)
        return array
    return buffer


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

    def sample_shape(self):
        """A sample volume's tensor shape."""
        return (len(self.logs), *self.training_set.shape) if self.channel_axis else self.training_set.shape

    def read_into(self, out, index):
        """Sample index's volume(s) into `out` (a float32 tensor of sample_shape())."""
        channels = out if self.channel_axis else out.unsqueeze(0)
        scratch = scratch_buffer(self.training_set.shape)
        for channel, log in zip(channels, self.logs):
            stored, step, stored_log = self.training_set.read_volume(index, log, channel.numpy(), scratch)
            decode_into(channel, stored, step, stored_log, log)

    def __getitems__(self, indices):
        """A DataLoader's batch of samples, their volumes read straight into
        one batch tensor (in a DataLoader worker: in shared memory, as its
        collate would make it), which the default collate then gives as it
        is. The samples are read by torch's intra-op threads
        (torch.get_num_threads()) in the main process, one after the other in
        a worker, which is a reader of its own; reading and inflating let the
        other threads run. A sample kept on its own keeps its batch's memory.
        With a transform, one after the other, each sample a tensor of its
        own."""
        indices = list(indices)
        if self.transform is not None or self.target_transform is not None or BatchRow is None or not indices:
            # A transform's random draws stay in the order of the samples.
            return [self[index] for index in indices]
        in_worker = get_worker_info() is not None
        threads = 1 if in_worker else min(torch.get_num_threads(), len(indices))
        shape = (len(indices), *self.sample_shape())
        batch = shared_empty(shape) if in_worker else torch.empty(shape)

        def read(row):
            self.read_into(batch[row], indices[row])

        if threads <= 1:
            for row in range(len(indices)):
                read(row)
        else:
            list(reading_pool(threads).map(read, range(len(indices))))
        return [(BatchRow.of(batch, row), *self.labels(index)) for row, index in enumerate(indices)]

    def labels(self, index):
        sample = self.training_set.samples[index]
        return sample.label_class, torch.from_numpy(sample.positions.copy())

    def __getitem__(self, index):
        tensor = torch.empty(self.sample_shape())
        self.read_into(tensor, index)
        if self.transform is not None:
            tensor = self.transform(tensor)
        label_class, positions = self.labels(index)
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
