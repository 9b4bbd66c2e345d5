"""What PyTorch users expect of the dataset (python/echo_dataset), on small
hand-made dataset folders: the split by recording, the tensors' layout,
targets for samplers, up-front validation, and an empty set's error."""

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader, WeightedRandomSampler

from echo_dataset import (DatasetError, MissingFileError, ShapeError, TrainingSet, VolumeDataset,
                          split_by_recording)

STEPS = (3, 4, 2)  # x_steps, y_steps, z_steps
SHAPE = (2, 3, 4)  # a volume's [iz, ix, iy]
LABELS = {0: "0, " + ", ".join(["0.0"] * 12), 1: "1, 1.5, 2.0, 0.5, 1.0, 1.5, 0.5" + ", 0.0" * 6,
          2: "2" + ", 0.0" * 6 + ", 2.0, 3.0, 1.0, 2.0, 2.5, 1.0",
          3: "3, 1.5, 2.0, 0.5, 1.0, 1.5, 0.5, 2.0, 3.0, 1.0, 2.0, 2.5, 1.0"}


def make_dataset(root, recording, classes, steps=STEPS, first_value=0):
    """A dataset folder <root>/<recording>/dataset whose sample i has the
    class classes[i], a linear volume of the value first_value + i and a log
    volume of 100 more."""
    dataset = root / recording / "dataset"
    dataset.mkdir(parents=True)
    (dataset / "data_info.txt").write_text("".join(f"{n}\n" for n in steps))
    lines = "".join(f"data{i}.raw, {LABELS[label_class]}\n" for i, label_class in enumerate(classes))
    for label_file in ("train_output.txt", "train_output_no_check.txt"):
        (dataset / label_file).write_text(lines)
    for i in range(len(classes)):
        for prefix, offset in (("", 0), ("logc_", 100)):
            np.full(np.prod(steps), first_value + i + offset, "<f4").tofile(dataset / f"{prefix}data{i}.raw")
    return dataset


@pytest.fixture
def recordings(tmp_path):
    """Five recordings of 2 to 6 frames, each frame's volume value telling its
    recording (tens) and frame (ones)."""
    sizes = [2, 3, 4, 5, 6]
    return [make_dataset(tmp_path, f"rec{r}", [(r + i) % 4 for i in range(size)], first_value=10 * r)
            for r, size in enumerate(sizes)]


def recordings_of(dataset):
    return {sample.recording for sample in dataset.training_set.samples}


@pytest.mark.parametrize("val_fraction", [0.2, 0.5, 0.8])
def test_split_by_recording_keeps_recordings_whole_and_follows_its_seed(recordings, val_fraction):
    dataset = VolumeDataset(recordings)
    training, validation = split_by_recording(dataset, val_fraction, seed=3)
    assert recordings_of(training).isdisjoint(recordings_of(validation))
    assert recordings_of(training) and recordings_of(validation)
    assert len(training) + len(validation) == len(dataset) == 20
    assert len(validation) >= val_fraction * len(dataset) or len(recordings_of(training)) == 1
    # Every frame of a held-out recording, and only those, is in the validation set.
    volumes = sorted(float(volume[0, 0, 0]) for volume, _, _ in validation)
    assert volumes == sorted(float(volume[0, 0, 0]) for volume, _, _ in dataset
                             if f"rec{int(volume[0, 0, 0]) // 10}" in recordings_of(validation))
    again = split_by_recording(VolumeDataset(recordings), val_fraction, seed=3)
    assert [s.name for s in again[1].training_set.samples] == [s.name for s in validation.training_set.samples]
    assert recordings_of(again[1]) == recordings_of(validation)
    splits = {frozenset(recordings_of(split_by_recording(dataset, val_fraction, seed)[1])) for seed in range(8)}
    assert len(splits) > 1


def test_split_by_recording_needs_two_recordings(recordings):
    with pytest.raises(DatasetError, match="rec0/dataset: a split by recording needs at least two recordings"):
        split_by_recording(VolumeDataset(recordings[0]), 0.2, 0)
    with pytest.raises(ValueError, match="between 0 and 1"):
        split_by_recording(VolumeDataset(recordings), 1.0, 0)


@pytest.mark.parametrize("log, channel_axis, shape, channel_values", [
    (False, False, SHAPE, None),
    (True, False, SHAPE, None),
    (False, True, (1, *SHAPE), [10]),
    (True, True, (1, *SHAPE), [110]),
    ("both", False, (2, *SHAPE), [10, 110]),
    ("both", True, (2, *SHAPE), [10, 110]),
])
def test_volume_layout_for_conv3d_and_both_volumes(recordings, log, channel_axis, shape, channel_values):
    dataset = VolumeDataset(recordings[1], log=log, channel_axis=channel_axis)
    volumes, classes, positions = next(iter(DataLoader(dataset, batch_size=3)))
    assert volumes.shape == (3, *shape) and volumes.dtype == torch.float32
    if channel_values is not None:
        assert [float(volumes[0, c].unique()) for c in range(shape[0])] == channel_values
    assert classes.tolist() == [1, 2, 3] and positions.shape == (3, 4, 3)


def test_transforms_replace_the_volume_and_the_targets(recordings):
    dataset = VolumeDataset(recordings[1], transform=lambda volume: volume.sum(),
                            target_transform=lambda label_class, positions: (int(label_class != 0),
                                                                             positions[0]))
    volume, hand_present, left_palm = dataset[0]
    assert float(volume) == 10 * np.prod(STEPS)
    assert hand_present == 1 and left_palm.tolist() == [1.5, 2.0, 0.5]
    # The targets for a sampler stay the classes as labelled.
    assert dataset.targets.tolist() == [1, 2, 3]


def test_targets_and_class_counts_feed_a_weighted_sampler(recordings):
    dataset = VolumeDataset(recordings)
    assert dataset.targets.dtype == torch.int64 and len(dataset.targets) == 20
    assert dataset.class_counts.tolist() == np.bincount(dataset.targets.numpy(), minlength=4).tolist()
    assert dataset.class_counts.sum() == 20
    training, validation = split_by_recording(dataset, 0.3, 0)
    assert (training.class_counts + validation.class_counts).tolist() == dataset.class_counts.tolist()
    weights = (1.0 / training.class_counts.double())[training.targets]
    sampler = WeightedRandomSampler(weights, num_samples=8, generator=torch.Generator().manual_seed(0))
    assert len(list(DataLoader(training, batch_size=4, sampler=sampler))) == 2


def test_validate_names_every_bad_volume_up_front(recordings):
    (recordings[2] / "logc_data1.raw").write_bytes(b"\0" * 8)
    (recordings[4] / "logc_data5.raw").unlink()
    (recordings[3] / "data0.raw").unlink()
    dataset = VolumeDataset(recordings, log=True)
    with pytest.raises(ShapeError) as raised:
        dataset.validate()
    message = str(raised.value)
    assert message.startswith("2 of 20 samples' volumes cannot be read:")
    assert "rec2/dataset/logc_data1.raw: 8 bytes, expected 96" in message
    assert "rec4/dataset/logc_data5.raw: no such volume file" in message
    assert "data0.raw" not in message  # the linear volumes are not read
    with pytest.raises(ShapeError, match="3 of 20 samples' volumes"):
        VolumeDataset(recordings, log="both").validate()
    assert len(VolumeDataset(recordings[:2], log=True).validate()) == 5
    with pytest.raises(MissingFileError, match="1 of 5 .*\n.*rec3/dataset/data0.raw: no such volume file"):
        VolumeDataset(recordings[3]).validate()


def test_an_empty_set_says_why(recordings, tmp_path):
    (recordings[0] / "train_output.txt").write_text("")
    with pytest.raises(DatasetError, match="rec0/dataset/train_output.txt: no samples "
                                           r"\(the label file has no lines\)"):
        VolumeDataset(recordings[0])
    index = tmp_path / "index.csv"
    (tmp_path / "data_info.txt").write_text("3\n4\n2\n")
    header = "recording,sample,class," + ",".join(f"v{i}" for i in range(12)) + ",checked\n"
    index.write_text(header)
    with pytest.raises(DatasetError, match=r"index.csv: no samples with checked=1 .* the index has 0 rows$"):
        TrainingSet(str(index))
    index.write_text(header + "rec1,data0.raw," + LABELS[1].replace(" ", "") + ",0\n")
    with pytest.raises(DatasetError, match="the index has 1 rows, all of the other label file"):
        TrainingSet(str(index))
    assert len(TrainingSet(str(index), checked=False)) == 1
    with pytest.raises(DatasetError, match="no dataset folder or index given"):
        TrainingSet([])


def test_several_inputs_are_one_set_of_one_grid(recordings, tmp_path):
    training_set = TrainingSet([str(recordings[1]), recordings[2]])
    assert len(training_set) == 7 and training_set.shape == SHAPE
    assert [s.recording for s in training_set.samples] == ["rec1"] * 3 + ["rec2"] * 4
    other = make_dataset(tmp_path / "other", "rec9", [0, 1], steps=(3, 5, 2))
    with pytest.raises(ShapeError, match=f"{other}: volumes of 3 x 5 x 2 steps, {recordings[1]} has 3 x 4 x 2"):
        TrainingSet([recordings[1], other])


def test_volumes_stay_memory_mapped(recordings):
    training_set = VolumeDataset(recordings[1], log="both").training_set
    assert isinstance(training_set.volume(0, log=True), np.memmap)
    assert isinstance(training_set.subset([1])[0][0], np.memmap)
