"""The imaging workflow on this machine (snakemake -j N) over small synthetic
recordings, one of them broken."""

import csv
import os

from conftest import (BROKEN_RECORDING, GOOD_RECORDINGS, SMALL_STEPS, SOURCE_DIR, make_recordings,
                      read_labels, run_workflow, simulate)

SNAKEFILE = SOURCE_DIR / "workflow" / "Snakefile"


def index_rows(out):
    with open(out / "index.csv", newline="") as index:
        return list(csv.DictReader(index))


def expected_rows(out, names):
    """The index rows the label files of `names` call for: checked, then unchecked."""
    rows = []
    for name in names:
        for label_file, checked in (("train_output.txt", "1"), ("train_output_no_check.txt", "0")):
            for sample, label_class, values in read_labels(out / name / "dataset" / label_file):
                rows.append((name, sample, label_class, values, checked))
    return rows


def as_tuples(rows):
    return [(row["recording"], row["sample"], int(row["class"]),
             [float(value) for value in list(row.values())[3:15]], row["checked"]) for row in rows]


def test_good_recordings_are_imaged_and_indexed_and_the_broken_one_fails(imaged_set, installed_prefix):
    workdir, out, result = imaged_set
    assert result.returncode != 0, result.stdout
    # The broken recording's job fails with the imager's own words.
    assert f"{BROKEN_RECORDING}: echo_imager ended normally but wrote no samples" in result.stdout
    assert "is shorter than its 16-byte header, no frames to process" in result.stdout
    assert (out / BROKEN_RECORDING / "imager.log").exists()
    assert not (out / BROKEN_RECORDING / "dataset").exists()
    assert not (out / BROKEN_RECORDING / "imaged").exists()

    frames = {"hands_a": 4, "hands_c": 3}
    for name in GOOD_RECORDINGS:
        folder = out / name
        assert (folder / "exit_status").read_text().strip() == "0"
        assert "data sets processed, 100 %" in (folder / "imager.log").read_text()
        assert len(read_labels(folder / "dataset" / "train_output.txt")) == frames[name]

    assert as_tuples(index_rows(out)) == expected_rows(out, sorted(GOOD_RECORDINGS))
    assert tuple(int(line) for line in (out / "data_info.txt").read_text().split()) == SMALL_STEPS
    # The installed workflow found the installed imager on PATH.
    assert str(installed_prefix / "bin" / "echo_imager") in result.stdout


def test_rerun_images_only_new_recordings(build_dir, tmp_path):
    recordings = make_recordings(build_dir, tmp_path / "recordings")
    settings = {"recordings": recordings, "out": "set", "grid": recordings / "grid_small.txt",
                "workers": 1, "imager": build_dir / "echo_imager"}
    out = tmp_path / "set"
    run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "3"])
    imaged = {path: path.stat().st_mtime_ns for path in out.glob("*/exit_status")}
    index_time = (out / "index.csv").stat().st_mtime_ns
    assert len(imaged) == 3

    # Nothing new: only the broken recording's failure is reported again.
    again = run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "3"])
    assert again.returncode != 0
    assert "rule image:" not in again.stdout and "rule index:" not in again.stdout, again.stdout
    assert f"{BROKEN_RECORDING}: echo_imager ended normally but wrote no samples" in again.stdout
    assert {path: path.stat().st_mtime_ns for path in imaged} == imaged
    assert (out / "index.csv").stat().st_mtime_ns == index_time

    # A new recording: imaged alone, then indexed with the others.
    simulate(build_dir, recordings, "hands_d", ["-f", "2", "-r", "3"])
    added = run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "3"])
    assert added.stdout.count("rule image:") == 1, added.stdout
    assert {path: path.stat().st_mtime_ns for path in imaged} == imaged
    assert as_tuples(index_rows(out)) == expected_rows(out, ["hands_a", "hands_c", "hands_d"])

    # With the broken recording taken away the run is clean.
    for path in recordings.glob(BROKEN_RECORDING + "_*"):
        path.unlink()
    clean = run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "3"])
    assert clean.returncode == 0, clean.stdout
    assert "rule image:" not in clean.stdout


def test_missing_imager_is_named(build_dir, tmp_path):
    recordings = make_recordings(build_dir, tmp_path / "recordings")
    (tmp_path / "empty").mkdir()
    env = dict(os.environ, PATH=str(tmp_path / "empty"))
    result = run_workflow(tmp_path, SNAKEFILE, {"recordings": recordings, "out": "set"}, ["-j", "1"],
                          env=env)
    assert result.returncode != 0
    assert "echo_imager not found" in result.stdout
    assert not (tmp_path / "set").exists()


def test_install_puts_programs_configuration_and_workflow_in_place(build_dir, installed_prefix):
    programs = ["echo_imager", "array_simulator"]
    if (build_dir / "tandem_recorder").exists():
        programs.append("tandem_recorder")
    for program in programs:
        assert os.access(installed_prefix / "bin" / program, os.X_OK), program
    share = installed_prefix / "share" / "ultrasonic_hand_imaging"
    for source in ["config/grid_default.txt", "config/array_geometry.csv", "workflow/Snakefile",
                   "workflow/config.yaml", "workflow/scripts/training_set.py",
                   "workflow/profiles/slurm/config.yaml", "python/pyproject.toml"]:
        assert (share / source).read_bytes() == (SOURCE_DIR / source).read_bytes(), source
    assert os.access(share / "workflow" / "profiles" / "slurm" / "status.py", os.X_OK)
