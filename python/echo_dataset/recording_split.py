"""A split of a training set into training and validation samples by whole
recordings: the frames of one recording are too alike to sit on both sides."""

import numpy as np

from .training_set import DatasetError


def recording_indices(training_set, val_fraction=0.2, seed=0):
    """(training indices, validation indices) of `training_set`'s samples.
    Recordings (dataset folders) are taken in an order shuffled by `seed` into
    the validation side until it holds at least `val_fraction` of the samples,
    always leaving at least one recording for training."""
    if not 0 < val_fraction < 1:
        raise ValueError(f"val_fraction {val_fraction}: expected a fraction between 0 and 1")
    recordings = sorted({sample.dataset for sample in training_set.samples})
    if len(recordings) < 2:
        raise DatasetError(f"{recordings[0] if recordings else 'the set'}: a split by recording "
                           f"needs at least two recordings, the set has {len(recordings)}")
    sizes = {recording: 0 for recording in recordings}
    for sample in training_set.samples:
        sizes[sample.dataset] += 1
    order = [recordings[i] for i in np.random.default_rng(seed).permutation(len(recordings))]
    validation, count = set(), 0
    for recording in order[:-1]:
        validation.add(recording)
        count += sizes[recording]
        if count >= val_fraction * len(training_set):
            break
    training_indices = [i for i, s in enumerate(training_set.samples) if s.dataset not in validation]
    validation_indices = [i for i, s in enumerate(training_set.samples) if s.dataset in validation]
    return training_indices, validation_indices
