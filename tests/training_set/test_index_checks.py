"""The workflow's checks of a recording's working folder and of the whole set,
on hand-made folders."""

import re

import numpy as np
import pytest

from training_set import TrainingSetError, recording_problem, write_index

LABEL = "{}, 1, 6.0, 27.1, 6.6, 6.0, 26.6, 5.7, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0\n"


def make_folder(out, name, steps=(3, 4, 2), samples=2, status=0, log="Exiting, 2 / 2 data sets processed\n"):
    folder = out / name
    dataset = folder / "dataset"
    dataset.mkdir(parents=True)
    (folder / "exit_status").write_text(f"{status}\n")
    (folder / "imager.log").write_text(log)
    (dataset / "data_info.txt").write_text("".join(f"{n}\n" for n in steps))
    for label_file in ("train_output.txt", "train_output_no_check.txt"):
        (dataset / label_file).write_text("".join(LABEL.format(f"data{i}.raw") for i in range(samples)))
    for i in range(samples):
        for prefix in ("", "logc_"):
            np.zeros(steps[0] * steps[1] * steps[2], "<f4").tofile(dataset / f"{prefix}data{i}.raw")
    return folder


def remove(path):
    path.unlink()


@pytest.mark.parametrize("spoil, text", [
    (lambda f: (f / "exit_status").write_text("10\n"),
     "rec: echo_imager failed with exit status 10; its last lines"),
    (lambda f: remove(f / "exit_status"), "rec: echo_imager left no exit status"),
    (lambda f: remove(f / "dataset" / "data_info.txt"),
     "rec: echo_imager ended normally but wrote no samples; its last lines"),
    (lambda f: remove(f / "dataset" / "logc_data1.raw"), "logc_data1.raw: No such file"),
    (lambda f: (f / "dataset" / "data0.raw").write_bytes(b"\0" * 4),
     r"data0.raw: 4 bytes, expected 96 \(3 x 4 x 2 float32 values"),
    (lambda f: (f / "dataset" / "train_output_no_check.txt").write_text(LABEL.format("data0.raw")),
     "list different samples"),
    (lambda f: (f / "dataset" / "train_output.txt").write_text("data0.raw, 5\n"),
     "train_output.txt:1: expected a sample file, a class 0-3 and 12 grid indices"),
    (lambda f: (f / "dataset" / "data_info.txt").write_text("3\n4\n"), "expected three positive step counts"),
])
def test_a_recording_without_a_complete_dataset_is_named_with_its_problem(tmp_path, spoil, text):
    folder = make_folder(tmp_path, "rec")
    assert recording_problem(str(folder), "rec") is None
    spoil(folder)
    problem = recording_problem(str(folder), "rec")
    assert problem is not None
    assert re.search(text, problem), problem


def test_the_imager_s_last_lines_are_quoted(tmp_path):
    log = "".join(f"line {i}\r\n" for i in range(9)) + "\nCannot open file, exiting...\n"
    folder = make_folder(tmp_path, "rec", status=10, log=log)
    problem = recording_problem(str(folder), "rec")
    assert problem.splitlines()[1:] == ["    line 5", "    line 6", "    line 7", "    line 8",
                                        "    Cannot open file, exiting..."]


def test_recordings_of_different_shapes_fail_the_index(tmp_path):
    make_folder(tmp_path, "a")
    make_folder(tmp_path, "b", steps=(3, 5, 2))
    with pytest.raises(TrainingSetError, match="differ in shape") as raised:
        write_index(str(tmp_path), ["a", "b"], str(tmp_path / "index.csv"), str(tmp_path / "data_info.txt"))
    assert "a: 3 x 4 x 2" in str(raised.value) and "b: 3 x 5 x 2" in str(raised.value)
    assert not (tmp_path / "index.csv").exists()


GRID = "0 # distance_type\n1\n-10\n-5\n-100\n40\n5\n10\n"


def test_recordings_of_one_shape_but_different_grids_fail_the_index(tmp_path):
    for name, grid in (("a", GRID), ("b", GRID.replace("\n1\n", "\n0\n")), ("c", None)):
        folder = make_folder(tmp_path, name)
        if grid:
            (folder / "dataset" / "grid_config.txt").write_text(grid)
    # The preview's use_log is no property of the volumes; a dataset without
    # its grid file is judged by its shape.
    write_index(str(tmp_path), ["a", "b", "c"], str(tmp_path / "index.csv"), str(tmp_path / "data_info.txt"))
    (tmp_path / "b" / "dataset" / "grid_config.txt").write_text(GRID.replace("-100", "-150"))
    with pytest.raises(TrainingSetError, match="imaged on different grids") as raised:
        write_index(str(tmp_path), ["a", "b"], str(tmp_path / "index2.csv"), str(tmp_path / "data_info2.txt"))
    assert "a: distance_type 0, x_min -10, z_min -5, y_start -100" in str(raised.value)
    assert "b: distance_type 0, x_min -10, z_min -5, y_start -150" in str(raised.value)
    assert not (tmp_path / "index2.csv").exists()


def test_the_index_leaves_out_and_reports_a_failed_recording(tmp_path):
    make_folder(tmp_path, "a", samples=3)
    make_folder(tmp_path, "b", status=10)
    reports = []
    write_index(str(tmp_path), ["a", "b"], str(tmp_path / "index.csv"), str(tmp_path / "data_info.txt"),
                report=reports.append)
    rows = (tmp_path / "index.csv").read_text().splitlines()
    assert [row.split(",")[:2] + row.split(",")[15:16] for row in rows[1:]] == [
        ["a", f"data{i}.raw", checked] for checked in "10" for i in range(3)]
    assert (tmp_path / "data_info.txt").read_text() == "3\n4\n2\n"
    assert len(reports) == 1 and reports[0].startswith("left out of the index: b: echo_imager failed")


def test_an_index_without_any_good_recording_fails(tmp_path):
    make_folder(tmp_path, "b", status=10)
    with pytest.raises(TrainingSetError, match="no recording gave samples:\nb: echo_imager failed"):
        write_index(str(tmp_path), ["b"], str(tmp_path / "index.csv"), str(tmp_path / "data_info.txt"))
