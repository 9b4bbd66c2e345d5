"""The loader on echo_imager's dataset file (--dataset-format h5) of every
dtype against the dataset folder of the same recording: the same samples,
labels and volumes (within the dtype's bound), with DataLoader workers, in
sets mixed with folders, and what a run that did not end left out."""

import os
import shutil
import subprocess
import zlib

import h5py
import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader

import echo_dataset
from conftest import SMALL_GRID, SMALL_STEPS, read_labels, simulate
from echo_dataset import dataset_format as fmt
from echo_dataset import DatasetError, MissingFileError, ShapeError, TrainingSet, VolumeDataset, split_by_recording

# Stated per dtype as (relative, absolute) bounds of the stored volume: float32
# exact, float16 half an ulp, log8 half a step of 0.5 of the log volume.
BOUNDS = {"float32": (0.0, 0.0), "float16": (2.0 ** -11, 2.0 ** -25), "log8": (0.0, 0.25)}


def image(build_dir, folder, options):
    folder.mkdir()
    result = subprocess.run([str(build_dir / "echo_imager"), "-i", "../rec", "-g", "../grid.txt", "-t", "2",
                             *options], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert result.returncode == 0, result.stdout


@pytest.fixture(scope="module")
def imaged(build_dir, tmp_path_factory):
    """One recording (left hand, partly beyond the grid's sides) imaged into
    a folder and into a file of each dtype: {layout: path}."""
    root = tmp_path_factory.mktemp("dataset_file")
    (root / "grid.txt").write_text(SMALL_GRID)
    simulate(build_dir, root, "rec", ["-f", "6", "-H", "3"])
    image(build_dir, root / "folder", [])
    paths = {"folder": root / "folder" / "dataset"}
    for dtype in BOUNDS:
        image(build_dir, root / dtype, ["--dataset-format", "h5", "--dataset-dtype", dtype])
        paths[dtype] = root / dtype / "dataset.h5"
    image(build_dir, root / "log8_lz4",
          ["--dataset-format", "h5", "--dataset-dtype", "log8", "--dataset-filter", "lz4"])
    paths["log8_lz4"] = root / "log8_lz4" / "dataset.h5"
    return paths


@pytest.mark.parametrize("dtype", list(BOUNDS))
@pytest.mark.parametrize("checked", [True, False])
def test_a_file_gives_the_samples_of_the_folder(imaged, dtype, checked):
    folder = TrainingSet(imaged["folder"], checked=checked)
    file = TrainingSet(imaged[dtype], checked=checked)
    file.validate()
    assert file.steps == folder.steps == SMALL_STEPS and file.shape == folder.shape
    assert file.grid is not None and file.grid == folder.grid  # the grid the volumes were imaged on
    assert [s.name for s in file.samples] == [s.name for s in folder.samples]
    assert file.targets == folder.targets
    expected = read_labels(imaged["folder"] / ("train_output.txt" if checked else "train_output_no_check.txt"))
    for sample, (name, label_class, positions) in zip(file.samples, expected):
        assert (sample.name, sample.label_class) == (name, label_class)
        np.testing.assert_allclose(sample.positions.reshape(-1), positions, atol=1e-6)


@pytest.mark.parametrize("dtype", list(BOUNDS))
def test_volumes_lie_within_the_bound_of_the_dtype(imaged, dtype):
    relative, absolute = BOUNDS[dtype]
    stored_log = dtype == "log8"
    for log in (False, True):
        folder, file = TrainingSet(imaged["folder"], log=log), TrainingSet(imaged[dtype], log=log)
        for index in range(len(folder)):
            reference = np.asarray(folder.volume(index), dtype=np.float64)
            volume = file.volume(index)
            assert volume.dtype == np.float32 and volume.shape == folder.shape
            error = np.abs(volume - reference)
            if log == stored_log:
                assert (error <= relative * np.abs(reference) + absolute + 1e-6).all(), error.max()
            elif log:  # 20 ln(1 + linear): the linear error, at most 20 times as large
                assert error.max() <= 20 * (relative * reference.max() + absolute) + 1e-4
            else:  # linear from the log: the step's relative error, exp(0.25 / 20) - 1
                assert (error <= (np.exp(absolute / 20) - 1) * (1 + np.abs(reference)) + 1e-5).all()


@pytest.mark.parametrize("workers", [0, 2])
def test_a_data_loader_reads_a_file_with_workers_as_it_reads_the_folder(imaged, workers):
    folder = VolumeDataset(imaged["folder"], log="both")
    file = VolumeDataset(imaged["float32"], log="both")
    batches = zip(DataLoader(folder, batch_size=4, num_workers=workers),
                  DataLoader(file, batch_size=4, num_workers=workers))
    count = 0
    for (folder_volumes, folder_classes, folder_positions), (volumes, classes, positions) in batches:
        assert torch.equal(classes, folder_classes)
        torch.testing.assert_close(positions, folder_positions, atol=1e-6, rtol=0)
        torch.testing.assert_close(volumes[:, 0], folder_volumes[:, 0], atol=0, rtol=0)
        torch.testing.assert_close(volumes[:, 1], folder_volumes[:, 1], atol=2e-5, rtol=1e-6)
        count += len(classes)
    assert count == len(folder) == 6


def test_a_set_mixes_folders_and_files_and_splits_by_recording(imaged):
    mixed = VolumeDataset([imaged["folder"], imaged["log8"], imaged["float16"]], log=True).validate()
    assert len(mixed) == 18
    assert {sample.dataset for sample in mixed.training_set.samples} == {
        str(imaged["folder"]), str(imaged["log8"]), str(imaged["float16"])}
    training, validation = split_by_recording(mixed, val_fraction=0.3, seed=1)
    assert len(training) + len(validation) == 18
    assert {s.dataset for s in training.training_set.samples}.isdisjoint(
        {s.dataset for s in validation.training_set.samples})
    for part in (training, validation):
        for volume, _, _ in DataLoader(part, batch_size=6, num_workers=2):
            assert volume.shape[1:] == mixed.training_set.shape
    # The working folder holding the file is the file.
    assert len(TrainingSet(imaged["log8"].parent)) == 6


def test_a_file_of_another_grid_is_refused_in_a_set(imaged, tmp_path):
    other = tmp_path / "other.h5"
    shutil.copy(imaged["float32"], other)
    with h5py.File(other, "r+") as f:
        f.attrs["steps"] = [15, 39, 15]
    with pytest.raises(ShapeError, match="other.h5: volumes of 15 x 39 x 15 steps"):
        TrainingSet([imaged["folder"], other])


def test_validate_names_what_a_run_that_did_not_end_left_out(imaged, tmp_path):
    """As a killed run's dataset.h5.part: complete 0, the labels one flush behind."""
    part = tmp_path / "dataset.h5.part"
    shutil.copy(imaged["float16"], part)
    with h5py.File(part, "r+") as f:
        f.attrs["complete"] = 0
        for name in ("classes", "labels"):
            f[name].resize(4, axis=0)
    training_set = TrainingSet(part)
    assert len(training_set) == 4  # the frames with their labels
    with pytest.raises(MissingFileError) as error:
        training_set.validate()
    assert "dataset.h5.part: the run that wrote it did not end (complete 0): 4 frames" in str(error.value)
    assert "datasets of different lengths volumes 6, classes 4, labels 4" in str(error.value)
    not_a_dataset = tmp_path / "empty.h5"
    h5py.File(not_a_dataset, "w").close()
    with pytest.raises(DatasetError, match="empty.h5: not an echo_imager dataset file"):
        TrainingSet(not_a_dataset)
    (tmp_path / "broken.h5").write_bytes(b"\x89HDF\r\n\x1a\nnot more")
    with pytest.raises(DatasetError, match="broken.h5: not a readable HDF5 file"):
        TrainingSet(tmp_path / "broken.h5")


def test_a_file_of_the_blosc_filter_loads_as_deflate_and_names_its_plugin_when_missing(imaged, tmp_path):
    deflate, blosc = VolumeDataset(imaged["log8"], log="both"), VolumeDataset(imaged["log8_lz4"], log="both")
    for (volumes, classes, positions), (expected, expected_classes, expected_positions) in zip(
            DataLoader(blosc, batch_size=3, num_workers=2), DataLoader(deflate, batch_size=3)):
        assert torch.equal(volumes, expected) and torch.equal(classes, expected_classes)
        assert torch.equal(positions, expected_positions)
    (tmp_path / "no_plugins").mkdir()
    script = ("import sys\nfrom echo_dataset import DatasetError, TrainingSet\n"
              "try:\n    TrainingSet(sys.argv[1])\nexcept DatasetError as error:\n    print(error)\n")
    result = subprocess.run(["/usr/bin/python3", "-c", script, str(imaged["log8_lz4"])],
                            env={**os.environ, "HDF5_PLUGIN_PATH": str(tmp_path / "no_plugins"),
                                 "PYTHONPATH": os.path.dirname(os.path.dirname(echo_dataset.__file__))},
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert "dataset.h5: its volumes need HDF5 filter 32001, the Blosc filter plugin" in result.stdout
    assert "Debian: hdf5-filter-plugin-blosc-serial" in result.stdout


def deflate_file(path, shape, frames):
    """A dataset file whose volumes h5py wrote through HDF5's own deflate
    filter (zlib's streams, level 9), frame 1 as a chunk stored as it is
    (the filter marked as skipped), frame 2 a stream that does not inflate
    to a frame."""
    with h5py.File(path, "w") as f:
        volumes = f.create_dataset("volumes", data=frames, chunks=(1, *shape), compression="gzip",
                                   compression_opts=9)
        volumes.id.write_direct_chunk((1, 0, 0, 0), frames[1].tobytes(), filter_mask=1)
        volumes.id.write_direct_chunk((2, 0, 0, 0), zlib.compress(frames[2].tobytes()[:-7]))
    return path


@pytest.mark.parametrize("use_libdeflate", [True, False])
def test_chunks_inflated_straight_are_those_h5py_reads(imaged, tmp_path, use_libdeflate, monkeypatch):
    """The chunk reader (libdeflate, or zlib where it is missing) against
    h5py's own reads: the imager's files, and any writer's deflate streams;
    a chunk that does not inflate to a frame is an error."""
    if not use_libdeflate:
        monkeypatch.setattr(fmt.Inflater, "_library", False)  # as without libdeflate0
    volumes = fmt.FileVolumes()
    assert (volumes._inflater.library is None) == (not use_libdeflate)
    with h5py.File(imaged["log8"], "r") as f:
        expected = f["volumes"][:]
    assert expected.dtype == np.uint8 and expected.any()
    for row in range(len(expected)):
        stored = volumes.stored(str(imaged["log8"]), row)
        assert stored.dtype == np.uint8 and np.array_equal(stored, expected[row])
    shape = expected.shape[1:]
    frames = np.random.default_rng(1).integers(0, 256, (4, *shape)).astype(np.uint8)
    frames[:, :, :, 3:] = 0
    path = str(deflate_file(tmp_path / "gzip9.h5", shape, frames))
    with h5py.File(path, "r+") as f:
        descriptors = []
        read = fmt.chunk_reader(f["volumes"], volumes._inflater, path, descriptors)
        for row in (0, 1, 3):
            assert np.array_equal(read(row), frames[row]) and np.array_equal(f["volumes"][row], frames[row])
        with pytest.raises(DatasetError, match="a deflate chunk"):
            read(2)
        f["volumes"].id.write_direct_chunk((2, 0, 0, 0), b"\x78\x01 not deflate")
        with pytest.raises(DatasetError, match="a deflate chunk"):
            read(2)
    os.close(descriptors[0])
    # Unfiltered chunks are read straight too; the Blosc filter's by h5py.
    for layout in ("float32", "float16", "log8_lz4"):
        with h5py.File(imaged[layout], "r") as f:
            descriptors = []
            direct = fmt.chunk_reader(f["volumes"], volumes._inflater, str(imaged[layout]), descriptors)
            assert (direct is None) == (layout == "log8_lz4")
            for row in range(len(f["volumes"])):
                stored = volumes.stored(str(imaged[layout]), row)
                assert stored.dtype == f["volumes"].dtype and np.array_equal(stored, f["volumes"][row])
            for descriptor in descriptors:
                os.close(descriptor)
    volumes.close()


@pytest.mark.parametrize("layout", ["folder", "log8"])
def test_a_batch_read_by_torch_threads_is_the_batch_read_one_by_one(imaged, layout):
    """Four torch threads read a batch's samples at once; the batches, in
    order, and a transform's random draws stay those of one thread."""
    def batches(threads, transform=None):
        previous = torch.get_num_threads()
        torch.set_num_threads(threads)
        try:
            torch.manual_seed(5)
            dataset = VolumeDataset(imaged[layout], log="both", transform=transform)
            return list(DataLoader(dataset, batch_size=5, shuffle=True, generator=torch.Generator().manual_seed(2)))
        finally:
            torch.set_num_threads(previous)

    def noisy(volume):
        return volume + torch.rand(())

    for transform in (None, noisy):
        one, four = batches(1, transform), batches(4, transform)
        assert len(one) == len(four) == 2
        for a, b in zip(one, four):
            assert all(torch.equal(x, y) for x, y in zip(a, b))


@pytest.mark.parametrize("log", [False, True, "both"])
def test_batches_read_straight_into_one_tensor_are_the_samples_read_one_by_one(imaged, log):
    """A batch's volumes are read into one tensor (a worker's in shared
    memory) that the collate passes on: shuffled over every layout at once
    (reused buffers meeting each dtype, and the h5py path), with workers and
    threads, each batch is the stack of its samples read alone, and those are
    the set's NumPy volumes."""
    layouts = ["folder", "float32", "float16", "log8", "log8_lz4"]
    dataset = VolumeDataset([imaged[layout] for layout in layouts], log=log)
    alone = [dataset[index] for index in range(len(dataset))]
    logs = [False, True] if log == "both" else [log]
    for index, (volume, _, _) in enumerate(alone):
        for channel, volume_log in zip(volume if log == "both" else [volume], logs):
            reference = dataset.training_set.volume(index, volume_log)
            np.testing.assert_allclose(channel.numpy(), reference, rtol=2e-6, atol=1e-6)
    previous = torch.get_num_threads()
    try:
        for workers, threads in ((0, 1), (0, 4), (2, 1)):
            torch.set_num_threads(threads)
            order = torch.randperm(len(dataset), generator=torch.Generator().manual_seed(workers + threads))
            loader = DataLoader(dataset, batch_size=7, sampler=order.tolist(), num_workers=workers)
            rows = 0
            for volumes, classes, positions in loader:
                chosen = order[rows:rows + len(classes)].tolist()
                assert type(volumes) is torch.Tensor
                assert torch.equal(volumes, torch.stack([alone[index][0] for index in chosen]))
                assert classes.tolist() == [alone[index][1] for index in chosen]
                assert torch.equal(positions, torch.stack([alone[index][2] for index in chosen]))
                rows += len(classes)
            assert rows == len(dataset) == 30
    finally:
        torch.set_num_threads(previous)
