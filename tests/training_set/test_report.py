"""The data-quality report (python/echo_dataset/report.py) on small simulated
recordings with planted faults: each fault is flagged or measured, a clean
recording gets no flag, and bad input gets a message and no report."""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import SOURCE_DIR

# 19 x 45 x 19 grid, 150 to 600 mm in front of the array: fine enough for a
# few millimetres of agreement, quick to image.
REPORT_GRID = "0\n1\n-45\n-45\n-150\n450\n5\n10\n"
SHORT_FRAMES = ["-w", "24000"]  # 200 frames/s, echoes to 640 mm
RECORDINGS = {
    "clean": ["-f", "24"],
    "dead": ["-f", "6", "-D", "dead:3"],
    "stuck": ["-f", "6", "-D", "stuck:17"],
    "gain": ["-f", "6", "-D", "gain:12:3"],
    "offset": ["-f", "24", "-D", "offset:30,0,0"],
    "clean_cycle": ["-f", "96", "-H", "1"],
    "lag": ["-f", "96", "-H", "1", "-D", "lag:50"],
}


def run_report(*args, cwd):
    env = dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python"))
    return subprocess.run([sys.executable, "-m", "echo_dataset.report", *map(str, args)], cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)


def image(build_dir, folder, name, options):
    folder.mkdir()
    subprocess.run([str(build_dir / "array_simulator"), "-o", name, *SHORT_FRAMES, *options], cwd=folder,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([str(build_dir / "echo_imager"), "-g", "../grid.txt", "-i", name, "-t", "2"], cwd=folder,
                   check=True, stdout=subprocess.DEVNULL)
    return folder


@pytest.fixture(scope="module")
def reports(build_dir, tmp_path_factory):
    """Every recording imaged and reported on: name -> (folder, report.json)."""
    root = tmp_path_factory.mktemp("report")
    (root / "grid.txt").write_text(REPORT_GRID)

    def one(item):
        name, options = item
        folder = image(build_dir, root / name, "rec", options)
        result = run_report("rec", cwd=folder)
        assert result.returncode == 0, result.stderr
        return name, (folder, json.loads((folder / "rec_report" / "report.json").read_text()))

    with ThreadPoolExecutor(4) as pool:
        return dict(pool.map(one, RECORDINGS.items()))


@pytest.mark.parametrize("name, kind, channel", [("dead", "dead", 3), ("stuck", "stuck", 17),
                                                  ("gain", "gain", 12)])
def test_a_faulty_microphone_is_flagged_alone(reports, name, kind, channel):
    flags = reports[name][1]["flags"]
    assert [(flag["kind"], flag["channel"]) for flag in flags] == [(kind, channel)]


def test_a_clean_recording_has_no_flag_and_every_part(reports):
    folder, report = reports["clean"]
    assert report["flags"] == []
    agreement = report["agreement"]
    assert agreement["median_mm"] < 15 and agreement["within_2_cells"] > 0.9
    assert all(abs(v) < 5 for v in agreement["mean_offset_mm"])
    assert report["hands"]["outside_grid"] == 0
    assert sum(report["balance"]["per_class"].values()) == 24
    page = (folder / "rec_report" / "report.html").read_text()
    for figure in report["figures"]:
        assert (folder / "rec_report" / figure).stat().st_size > 5000
    assert page.count("data:image/png;base64,") == len(report["figures"]) == 6


def test_a_tracker_offset_is_the_mean_offset(reports):
    clean, offset = reports["clean"][1]["agreement"], reports["offset"][1]["agreement"]
    x, y, z = offset["mean_offset_mm"]
    assert 25 <= x <= 35 and abs(y) < 5 and abs(z) < 5
    assert offset["median_mm"] > clean["median_mm"] + 15


def test_a_tracker_lag_widens_the_distances_but_not_the_mean_offset(reports):
    clean, lagged = reports["clean_cycle"][1]["agreement"], reports["lag"][1]["agreement"]
    assert lagged["p90_mm"] > 2 * clean["p90_mm"] + 20
    assert lagged["median_mm"] > clean["median_mm"] + 10
    assert all(abs(v) < 10 for v in lagged["mean_offset_mm"])


def test_without_a_hand_file_only_the_channels_are_reported(reports):
    folder = reports["dead"][0]
    os.rename(folder / "rec_leap.txt", folder / "rec_leap.txt.away")
    try:
        result = run_report("rec", "dataset", "-o", "no_labels", cwd=folder)
    finally:
        os.rename(folder / "rec_leap.txt.away", folder / "rec_leap.txt")
    assert result.returncode == 0, result.stderr
    report = json.loads((folder / "no_labels" / "report.json").read_text())
    assert report["agreement"] is None and "needs labels" in report["agreement_note"]
    assert [flag["kind"] for flag in report["flags"]] == ["dead"]
    assert "needs labels" in (folder / "no_labels" / "report.html").read_text()


def truncate_recording(folder):
    data = folder / "rec_data.raw"
    data.write_bytes(data.read_bytes()[:-1000])
    return "rec_data.raw"


def remove_volume(folder):
    (folder / "dataset" / "data3.raw").unlink()
    return "data3.raw"


@pytest.mark.parametrize("damage", [truncate_recording, remove_volume])
def test_bad_input_is_named_and_leaves_no_report(build_dir, tmp_path, damage):
    (tmp_path / "grid.txt").write_text(REPORT_GRID)
    folder = image(build_dir, tmp_path / "bad", "rec", ["-f", "5"])
    named = damage(folder)
    result = run_report("rec", cwd=folder)
    assert result.returncode == 2
    assert named in result.stderr
    assert not (folder / "rec_report").exists()
    assert [entry for entry in os.listdir(folder) if entry.startswith(".report")] == []
