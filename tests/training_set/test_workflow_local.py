"""The imaging workflow on this machine (snakemake -j N) over small synthetic
recordings, one of them broken."""

import csv
import json
import os
import re
import shutil
import subprocess
import sys

import h5py
import pytest

from conftest import (BROKEN_RECORDING, GOOD_RECORDINGS, LABEL_FLAGS_IN_SUMMARY, LABEL_RECORDINGS, SMALL_GRID,
                      SMALL_STEPS, SOURCE_DIR, make_label_recordings, make_partial_recordings,
                      make_recordings, read_labels, run_workflow, simulate)
from echo_dataset import VolumeDataset

SNAKEFILE = SOURCE_DIR / "workflow" / "Snakefile"


def started(result, rule):
    """Jobs of `rule` that snakemake started."""
    return len(re.findall(rf"^(?:local)?rule {rule}:$", result.stdout, re.MULTILINE))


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
    assert re.search(r"Error in rule image:\n.*\n.*input: \S*" + BROKEN_RECORDING, result.stdout), result.stdout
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
    run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "3", "-k"])
    imaged = {path: path.stat().st_mtime_ns for path in out.glob("*/imaged")}
    index_time = (out / "index.csv").stat().st_mtime_ns
    assert len(imaged) == 2

    # Nothing new: only the broken recording is tried, and fails, again.
    again = run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "3", "-k"])
    assert again.returncode != 0
    assert started(again, "image") == 1 and started(again, "index") == 0, again.stdout
    assert "wildcards: name=" + BROKEN_RECORDING in again.stdout
    assert f"{BROKEN_RECORDING}: echo_imager ended normally but wrote no samples" in again.stdout
    assert {path: path.stat().st_mtime_ns for path in imaged} == imaged
    assert (out / "index.csv").stat().st_mtime_ns == index_time

    # A new recording: imaged alone, then indexed with the others.
    simulate(build_dir, recordings, "hands_d", ["-f", "2", "-r", "3"])
    added = run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "3", "-k"])
    assert started(added, "image") == 2, added.stdout  # the new and the broken one
    assert {path: path.stat().st_mtime_ns for path in imaged} == imaged
    assert as_tuples(index_rows(out)) == expected_rows(out, ["hands_a", "hands_c", "hands_d"])

    # With the broken recording taken away the run is clean.
    for path in recordings.glob(BROKEN_RECORDING + "_*"):
        path.unlink()
    clean = run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "3", "-k"])
    assert clean.returncode == 0, clean.stdout
    assert started(clean, "image") == 0
    assert clean.stdout.count("Imaging summary of 3 recordings") == 1, clean.stdout

    # Nothing to do: the run still ends with the summary, once.
    idle = run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "3", "-k"])
    assert idle.returncode == 0 and "Nothing to be done" in idle.stdout, idle.stdout
    assert idle.stdout.count("Imaging summary of 3 recordings") == 1, idle.stdout
    assert (out / "summary.txt").read_text() in idle.stdout


def summary_rows(text):
    """recording -> (result, announced, imaged, labelled, classes) of a summary."""
    rows = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) == 6 and fields[2].isdigit():
            rows[fields[0]] = tuple(fields[1:])
    return rows


def test_partial_recordings_are_summarised_marked_and_fail_a_strict_run(build_dir, tmp_path):
    recordings = make_partial_recordings(build_dir, tmp_path / "recordings")
    settings = {"recordings": recordings, "out": "set", "grid": recordings / "grid_small.txt",
                "workers": 1, "imager": build_dir / "echo_imager"}
    out = tmp_path / "set"
    result = run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "3", "-k"])
    assert result.returncode == 0, result.stdout

    summary = (out / "summary.txt").read_text()
    assert summary in result.stdout
    rows = summary_rows(summary)
    assert rows["cut_short"][:4] == ("ok", "5", "2", "2")
    assert rows["few_hands"][:4] == ("ok", "4", "4", "2")
    assert rows["no_hands"] == ("no-hands", "3", "3", "0", "3/0/0/0")
    for warning in ["WARNING: ../../recordings/cut_short_data.raw ends after 2 of 5 frames",
                    "WARNING: no hand-tracking record for frame 2, later frames keep the last record",
                    "WARNING: Can't find file ../../recordings/no_hands_leap.txt"]:
        assert warning in summary, summary
    assert "Recordings with warnings: cut_short, few_hands, no_hands" in summary
    # A recording cut short gives volumes but no report.
    assert re.search(r"^Failed reports:\n    cut_short: report: \S*cut_short_data.raw: truncated", summary,
                     re.MULTILINE), summary

    with open(out / "index.csv", newline="") as index:
        notes = {(row["recording"], row["hand_file"], row["incomplete"]) for row in csv.DictReader(index)}
    assert notes == {("cut_short", "1", "frames 2 of 5"), ("few_hands", "1", "hand records 2 of 4"),
                     ("no_hands", "0", "")}

    # Strict: the checks fail the recordings that warned, without imaging again;
    # the recording without hand file stays in the index.
    strict = run_workflow(tmp_path, SNAKEFILE, {**settings, "strict": "true"}, ["-j", "3", "-k"])
    assert strict.returncode != 0
    assert started(strict, "image") == 0
    assert "cut_short: warnings in a strict run (strict=true):" in strict.stdout
    assert "Failed recordings (not in the index): cut_short, few_hands" in strict.stdout
    with open(out / "index.csv", newline="") as index:
        assert {row["recording"] for row in csv.DictReader(index)} == {"no_hands"}
    assert summary_rows((out / "summary.txt").read_text())["cut_short"][0] == "refused"


def test_another_imager_images_again(build_dir, tmp_path):
    recordings = make_recordings(build_dir, tmp_path / "recordings")
    for path in recordings.glob(BROKEN_RECORDING + "_*"):
        path.unlink()
    imager = tmp_path / "bin" / "echo_imager"
    imager.parent.mkdir()
    shutil.copy(build_dir / "echo_imager", imager)
    settings = {"recordings": recordings, "out": "set", "grid": recordings / "grid_small.txt",
                "workers": 1, "imager": imager}
    assert run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "2"]).returncode == 0
    unchanged = run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "2"])
    assert started(unchanged, "image") == 0, unchanged.stdout

    # A rebuilt program at the same place (same --version, other bytes).
    with open(imager, "ab") as program:
        program.write(b"\0")
    rebuilt = run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "2"])
    assert rebuilt.returncode == 0 and started(rebuilt, "image") == 2, rebuilt.stdout

    # Another --version from the same program file.
    wrapper = tmp_path / "bin" / "imager_wrapper"
    version = tmp_path / "bin" / "version.txt"
    wrapper.write_text(f'#!/bin/sh\n[ "$1" = --version ] && exec cat {version}\nexec {imager} "$@"\n')
    wrapper.chmod(0o755)
    version.write_text("echo_imager 9.9.9 (feedbee)\n")
    settings["imager"] = wrapper
    assert started(run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "2"]), "image") == 2
    version.write_text("echo_imager 9.9.9 (c0ffee0)\n")
    again = run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "2"])
    assert started(again, "image") == 2, again.stdout
    assert "imager: echo_imager 9.9.9 (c0ffee0), sha256 " in (tmp_path / "set" / "hands_a" / "imaged").read_text()


def test_index_of_the_imaged_recordings_by_one_command(imaged_set, tmp_path):
    _, out, _ = imaged_set
    copy = tmp_path / "set"
    shutil.copytree(out, copy)
    (copy / "index.csv").unlink()
    script = SOURCE_DIR / "workflow" / "scripts" / "training_set.py"
    result = subprocess.run([sys.executable, str(script), str(copy)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert (copy / "index.csv").read_text() == (out / "index.csv").read_text()
    assert "Imaging summary of 2 recordings" in result.stdout


def test_lint_leaves_only_the_native_imager_without_environment(build_dir, tmp_path):
    recordings = make_recordings(build_dir, tmp_path / "recordings")
    result = run_workflow(tmp_path, SNAKEFILE, {"recordings": recordings, "imager": build_dir / "echo_imager"},
                          ["--lint"])
    lints = re.findall(r"^Lints for rule (\w+)|^    \* (.+)$", result.stdout, re.MULTILINE)
    assert lints == [("image", ""), ("", "Specify a conda environment or container for each rule.:")], result.stdout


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


QUALITY_RECORDINGS = {"dead_mic": ["-f", "3", "-D", "dead:5"], "clean": ["-f", "3", "-r", "2"]}


def flagged_in_summary(text):
    """recording -> its flags as the summary's "Flagged recordings" lines give them."""
    lines = text.split("Flagged recordings (", 1)[1].splitlines()[1:] if "Flagged recordings (" in text else []
    flagged = {}
    for line in lines:
        if not line.startswith("    "):
            break
        name, flags = line.strip().split(": ", 1)
        flagged[name] = flags
    return flagged


@pytest.mark.parametrize("reports", [True, False])
def test_reports_flag_the_dead_microphone_in_the_summary(build_dir, tmp_path, reports):
    recordings = tmp_path / "recordings"
    recordings.mkdir()
    for name, options in QUALITY_RECORDINGS.items():
        simulate(build_dir, recordings, name, options)
    (recordings / "grid_small.txt").write_text(SMALL_GRID)
    settings = {"recordings": recordings, "out": "set", "grid": recordings / "grid_small.txt",
                "workers": 1, "imager": build_dir / "echo_imager", "reports": str(reports).lower()}
    out = tmp_path / "set"
    result = run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "3"])
    assert result.returncode == 0, result.stdout
    summary = (out / "summary.txt").read_text()
    assert summary in result.stdout
    made = [out / name / "report" for name in QUALITY_RECORDINGS] + [out / "report"]
    if not reports:
        assert not any(path.exists() for path in made)
        assert started(result, "report") == started(result, "set_report") == 0
        assert "Data-quality report" not in summary and "Flagged" not in summary
        return

    assert all((path / "report.json").exists() and (path / "report.html").exists() for path in made)
    assert flagged_in_summary(summary)["dead_mic"] == "dead channel 5 (100 % at -full scale)", summary
    assert set(flagged_in_summary(summary)) == {"dead_mic"}
    assert "Data-quality report of the set: set/report/report.html" in summary
    assert json.loads((out / "report" / "report.json").read_text())["flagged_recordings"] == ["dead_mic"]
    assert started(run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "3"]), "report") == 0

    # A report that fails is named; a strict run fails with it, the volumes unchanged.
    (out / "clean" / "dataset" / "channel_stats.csv").unlink()
    strict = run_workflow(tmp_path, SNAKEFILE, {**settings, "strict": "true"}, ["-j", "3", "-k"])
    assert strict.returncode != 0 and started(strict, "image") == 0, strict.stdout
    summary = (out / "summary.txt").read_text()
    assert "Failed reports (strict=true: the run fails):\n    clean: report: " in summary, summary
    assert "channel_stats.csv: no such file" in summary
    assert flagged_in_summary(summary)["dead_mic"] == "dead channel 5 (100 % at -full scale)"
    assert set(flagged_in_summary(summary)) == {"dead_mic"}


def test_label_flags_are_summarised_tabled_and_excluded_on_request(build_dir, tmp_path):
    recordings = make_label_recordings(build_dir, tmp_path / "recordings")
    settings = {"recordings": recordings, "out": "set", "grid": recordings / "grid_labels.txt",
                "workers": 1, "imager": build_dir / "echo_imager"}
    out = tmp_path / "set"
    result = run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "3"])
    assert result.returncode == 0, result.stdout
    summary = (out / "summary.txt").read_text()
    assert flagged_in_summary(summary) == LABEL_FLAGS_IN_SUMMARY, summary
    assert {row["recording"] for row in index_rows(out)} == set(LABEL_RECORDINGS)

    # The set's report: a row per recording with its flags and a link to its page.
    report = json.loads((out / "report" / "report.json").read_text())
    rows = {row["recording"]: row for row in report["per_recording"]}
    assert set(rows) == set(LABEL_RECORDINGS)
    assert {name: [flag["kind"] for flag in row["flags"]] for name, row in rows.items()} == {
        "clean": [], "late_labels": ["lag"], "shifted_labels": ["offset"]}
    page = (out / "report" / "report.html").read_text()
    for name, row in rows.items():
        assert row["page"] == f"../{name}/report/report.html"
        assert (out / "report" / row["page"]).is_file()
        assert f"<td>{name}</td>" in page and f"href='{row['page']}'" in page

    # exclude_label_flags=true: the same recordings, not imaged again; the
    # flagged ones stay out of the index and the summary says why.
    excluding = run_workflow(tmp_path, SNAKEFILE, {**settings, "exclude_label_flags": "true"}, ["-j", "3"])
    assert excluding.returncode == 0 and started(excluding, "image") == 0, excluding.stdout
    assert {row["recording"] for row in index_rows(out)} == {"clean"}
    summary = (out / "summary.txt").read_text()
    assert ("Left out of the index for their label flags (exclude_label_flags=true): "
            "late_labels (lag +10 frames (+50 ms)); shifted_labels (offset 30 mm)") in summary, summary
    assert re.search(r"^  late_labels +excluded ", summary, re.MULTILINE), summary
    assert json.loads((out / "report" / "report.json").read_text())["recordings"] == ["clean"]

    # After a snakemake that was killed, the script does the same.
    (out / "index.csv").unlink()
    script = SOURCE_DIR / "workflow" / "scripts" / "training_set.py"
    by_hand = subprocess.run([sys.executable, str(script), "--exclude-label-flags", str(out)],
                             capture_output=True, text=True)
    assert by_hand.returncode == 0, by_hand.stderr
    assert {row["recording"] for row in index_rows(out)} == {"clean"}
    assert "Left out of the index for their label flags" in by_hand.stdout


def test_exclude_label_flags_needs_the_reports(build_dir, tmp_path):
    recordings = make_label_recordings(build_dir, tmp_path / "recordings")
    result = run_workflow(tmp_path, SNAKEFILE, {"recordings": recordings, "out": "set", "reports": "false",
                                                "exclude_label_flags": "true",
                                                "imager": build_dir / "echo_imager"}, ["-j", "1"])
    assert result.returncode != 0
    assert "exclude_label_flags=true needs the reports" in result.stdout


def test_dataset_files_are_imaged_indexed_reported_and_loaded(build_dir, tmp_path):
    """dataset_format h5: one dataset.h5 per recording, the index naming its
    frames, the reports and the loader on the index; the labels are those the
    folder layout gives."""
    recordings = make_recordings(build_dir, tmp_path / "recordings")
    (recordings / (BROKEN_RECORDING + "_data.raw")).unlink()
    for name, options in QUALITY_RECORDINGS.items():
        simulate(build_dir, recordings, name, options)
    settings = {"recordings": recordings, "out": "set", "grid": recordings / "grid_small.txt", "workers": 1,
                "imager": build_dir / "echo_imager"}
    files = run_workflow(tmp_path, SNAKEFILE, {**settings, "dataset_format": "h5", "dataset_dtype": "log8"},
                         ["-j", "3"])
    assert files.returncode == 0, files.stdout
    out = tmp_path / "set"
    names = sorted([*GOOD_RECORDINGS, *QUALITY_RECORDINGS])
    for name in names:
        assert (out / name / "dataset.h5").exists() and not (out / name / "dataset").exists()
    rows = index_rows(out)
    assert {row["sample"].split(":")[0] for row in rows} == {"dataset.h5"}
    summary = (out / "summary.txt").read_text()
    assert flagged_in_summary(summary) == {"dead_mic": "dead channel 5 (100 % at -full scale)"}, summary
    assert "--dataset-format h5 --dataset-dtype log8" in files.stdout

    # The same recordings as folders: the same index but for the samples' names.
    folders = run_workflow(tmp_path, SNAKEFILE, {**settings, "out": "folders"}, ["-j", "3"])
    assert folders.returncode == 0, folders.stdout
    folder_rows = index_rows(tmp_path / "folders")
    assert len(folder_rows) == len(rows)
    for row, folder_row in zip(rows, folder_rows):
        assert row["sample"] == "dataset.h5:" + folder_row["sample"][4:-4]
        assert {k: v for k, v in row.items() if k != "sample"} == {k: v for k, v in folder_row.items() if k != "sample"}

    from echo_dataset import TrainingSet
    from_files, from_folders = TrainingSet(out / "index.csv", log=True), TrainingSet(tmp_path / "folders" / "index.csv", log=True)
    from_files.validate()
    assert from_files.targets == from_folders.targets
    for index in (0, len(from_files) - 1):
        assert abs(from_files.volume(index) - from_folders.volume(index)).max() <= 0.25 + 1e-5


def test_dataset_filter_compresses_the_log8_files_with_the_filter_it_names(build_dir, tmp_path):
    recordings = tmp_path / "recordings"
    recordings.mkdir()
    (recordings / "grid_small.txt").write_text(SMALL_GRID)
    for name, options in GOOD_RECORDINGS.items():
        simulate(build_dir, recordings, name, options)
    settings = {"recordings": recordings, "out": "set", "grid": recordings / "grid_small.txt", "workers": 1,
                "imager": build_dir / "echo_imager", "dataset_format": "h5", "dataset_dtype": "log8",
                "dataset_filter": "zstd"}
    result = run_workflow(tmp_path, SNAKEFILE, settings, ["-j", "2"])
    assert result.returncode == 0, result.stdout
    assert "--dataset-format h5 --dataset-dtype log8 --dataset-filter zstd" in result.stdout
    for name in GOOD_RECORDINGS:
        with h5py.File(tmp_path / "set" / name / "dataset.h5", "r") as file:
            assert file.attrs["filter"].startswith("Blosc: Zstandard")
            assert "32001" in file["volumes"]._filters
    loaded = VolumeDataset(tmp_path / "set" / "index.csv", log=True).validate()
    assert len(loaded) > 0 and loaded[0][0].shape == loaded.training_set.shape
    refused = run_workflow(tmp_path, SNAKEFILE, {**settings, "out": "other", "dataset_filter": "gzip"}, ["-j", "1"])
    assert refused.returncode != 0
    assert "dataset_filter must be one of deflate, lz4, zstd, not 'gzip'" in refused.stdout
