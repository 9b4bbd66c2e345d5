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
# The same with 4 mm depth steps (113 of them), as the default grid has: an
# uncalibrated firing time puts the echoes two of them too deep.
FINE_DEPTH_GRID = "0\n1\n-45\n-45\n-150\n450\n5\n4\n"
SHORT_FRAMES = ["-w", "24000"]  # 200 frames/s, echoes to 640 mm
RECORDINGS = {
    "clean": ["-f", "24"],
    "dead": ["-f", "6", "-D", "dead:3"],
    "stuck": ["-f", "6", "-D", "stuck:17"],
    "gain": ["-f", "6", "-D", "gain:12:3"],
    "offset": ["-f", "24", "-D", "offset:30,0,0"],
    "clean_cycle": ["-f", "96", "-H", "1"],
    "lag": ["-f", "96", "-H", "1", "-D", "lag:50"],
    "long_lag": ["-f", "96", "-H", "1", "-D", "lag:120"],
    "far": ["-f", "24", "-M", "3"],
    "weak_speaker": ["-f", "24", "-D", "speaker:0.1"],
    "no_direct_path": ["-f", "24", "-d", "0"],
    "uncalibrated": ["-f", "24", "-l", "0"],
    "clean_fine": ["-f", "24", "-M", "4"],
    "clean_quiet": ["-f", "48", "-M", "9", "-n", "0.01"],
    "clean_noisy": ["-f", "48", "-M", "2", "-n", "0.04", "-r", "3"],
    "clean_noisier": ["-f", "48", "-n", "0.05", "-r", "5"],
}
FINE_DEPTH = {"uncalibrated", "clean_fine"}
# The hand file of another motion: labels that belong to no echo of the recording.
FOREIGN_HANDS = {"far": ["-f", "24", "-M", "8"]}
CLEAN = [name for name in RECORDINGS if name.startswith("clean")]
PLANTED_LABEL_FAULTS = {"offset": ["offset"], "lag": ["lag"], "long_lag": ["lag"], "far": ["far"],
                        "weak_speaker": ["speaker"], "no_direct_path": ["speaker"],
                        "uncalibrated": ["offset"]}


def run_report(*args, cwd):
    env = dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python"))
    return subprocess.run([sys.executable, "-m", "echo_dataset.report", *map(str, args)], cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)


def image(build_dir, folder, name, options, grid="../grid.txt", hands_from=None):
    folder.mkdir()
    simulator = str(build_dir / "array_simulator")
    subprocess.run([simulator, "-o", name, *SHORT_FRAMES, *options], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL)
    if hands_from:
        subprocess.run([simulator, "-o", "other", *SHORT_FRAMES, *hands_from], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL)
        os.replace(folder / "other_leap.txt", folder / f"{name}_leap.txt")
        os.remove(folder / "other_data.raw")
    subprocess.run([str(build_dir / "echo_imager"), "-g", grid, "-i", name, "-t", "2"], cwd=folder,
                   check=True, stdout=subprocess.DEVNULL)
    return folder


@pytest.fixture(scope="module")
def reports(build_dir, tmp_path_factory):
    """Every recording imaged and reported on: name -> (folder, report.json)."""
    root = tmp_path_factory.mktemp("report")
    (root / "grid.txt").write_text(REPORT_GRID)
    (root / "fine_grid.txt").write_text(FINE_DEPTH_GRID)

    def one(item):
        name, options = item
        grid = "../fine_grid.txt" if name in FINE_DEPTH else "../grid.txt"
        folder = image(build_dir, root / name, "rec", options, grid, FOREIGN_HANDS.get(name))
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
    assert page.count("data:image/png;base64,") == len(report["figures"]) == 7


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


@pytest.mark.parametrize("name", CLEAN)
def test_clean_recordings_of_several_motions_and_noise_levels_have_no_flag(reports, name):
    report = reports[name][1]
    assert report["flags"] == [], report["flags"]
    assert report["labels"]["frames_with_hands"] >= 8 and report["labels"]["lag_frames"] == 0


@pytest.mark.parametrize("name", PLANTED_LABEL_FAULTS)
def test_each_planted_fault_gives_its_one_flag(reports, name):
    flags = reports[name][1]["flags"]
    assert [flag["kind"] for flag in flags] == PLANTED_LABEL_FAULTS[name], flags
    assert all(flag["figure"] and flag["why"] for flag in flags)


def test_label_flags_give_their_figure_and_likely_cause(reports):
    offset = reports["offset"][1]
    x, y, z = offset["labels"]["median_offset_mm"]
    assert 25 <= x <= 35 and abs(y) < 5 and abs(z) < 8
    assert "LEAP row" in offset["flags"][0]["why"]
    # 50 ms at 200 frames/s: the labels show the hands 10 frames early.
    lag = reports["lag"][1]
    assert lag["labels"]["lag_frames"] == 10 and lag["labels"]["lag_ms"] == pytest.approx(50)
    assert lag["flags"][0]["figure"] == "+10 frames (+50 ms)"
    page = (reports["lag"][0] / "rec_report" / "report.html").read_text()
    assert "<b>lag</b> +10 frames (+50 ms)" in page and "best label shift +10 frames" in page
    assert reports["long_lag"][1]["labels"]["lag_frames"] == 24
    uncalibrated = reports["uncalibrated"][1]["flags"][0]["why"]
    assert "deeper than its label" in uncalibrated and "firing time" in uncalibrated
    assert reports["far"][1]["labels"]["residual_cells"] > 3


def test_thresholds_are_stated_in_the_report(reports):
    thresholds = reports["clean"][1]["thresholds"]
    assert thresholds["label"]["offset_cells"] == 1.0 and thresholds["label"]["far_cells"] == 3.0
    assert thresholds["microphone"]["direct_min_db"] == 20.0 and thresholds["microphone"]["gain_db"] == 3.0


def test_distances_against_speed_are_drawn_and_kept(reports):
    folder, report = reports["lag"]
    agreement = report["agreement"]
    assert "distance_speed.png" in report["figures"] and agreement["speed_unit"] == "mm/s"
    speed = [v for v in agreement["speed"] if v is not None]
    assert len(agreement["speed"]) == len(agreement["distance_mm"]) and len(speed) > 80
    assert (folder / "rec_report" / "distance_speed.png").stat().st_size > 5000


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


def statistics_without_rows(folder):
    (folder / "dataset" / "channel_stats.csv").write_text(
        "frame,channel,zeros_share,ones_share,rms,peak,echo_rms\n")
    return "channel_stats.csv"


def statistics_with_a_negative_frame(folder):
    with open(folder / "dataset" / "channel_stats.csv", "a") as f:
        f.write("-1,0,0,0,1,1,1\n")
    return "channel_stats.csv"


def figures_without_the_spectrum(folder):
    path = folder / "dataset" / "recording_stats.json"
    info = json.loads(path.read_text())
    del info["spectrum"]
    path.write_text(json.dumps(info))
    return "recording_stats.json"


@pytest.mark.parametrize("damage", [truncate_recording, remove_volume, statistics_without_rows,
                                    statistics_with_a_negative_frame, figures_without_the_spectrum])
def test_bad_input_is_named_and_leaves_no_report(build_dir, tmp_path, damage):
    (tmp_path / "grid.txt").write_text(REPORT_GRID)
    folder = image(build_dir, tmp_path / "bad", "rec", ["-f", "5"])
    named = damage(folder)
    result = run_report("rec", cwd=folder)
    assert result.returncode == 2
    assert named in result.stderr
    assert not (folder / "rec_report").exists()
    assert [entry for entry in os.listdir(folder) if entry.startswith(".report")] == []


def test_the_page_opens_with_contents_and_a_summary_and_captions_every_figure(reports):
    folder, report = reports["clean"]
    page = (folder / "rec_report" / "report.html").read_text()
    assert "<nav><b>Contents</b>" in page
    for anchor in ["summary", "flags", "agreement"] + [name.rsplit(".", 1)[0] for name in report["figures"]]:
        assert f"href='#{anchor}'" in page and f"id='{anchor}'" in page, anchor
    assert page.count("<figcaption>") == len(report["figures"])
    assert "<h3>" not in page and "<h2 id='channels'>Microphone channels</h2>" in page
    frames = report["recording"]["frames"]
    assert f"<th>frames</th><td>{frames} (header announces {frames})</td>" in page
    assert "<th>grid</th><td>" in page, page[:3000]


def test_figures_of_no_hands_and_of_silent_channels_are_drawn(tmp_path):
    sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
    import numpy as np
    from echo_dataset import report_figures

    near = np.array([[-130.0, -100.0, -130.0], [130.0, -100.0, 130.0]])
    far = near * 7.0
    path = tmp_path / "hands.png"
    report_figures.hands_figure(path, {"palms_mm": [], "classes": [], "sides": [], "hands": 0, "outside_grid": 0},
                                (near, far))
    assert path.stat().st_size > 5000
    level = [0.0] * 32
    level[3], level[7] = -227.7, float("-inf")
    channels = {"level_db": level, "sensitivity_db": list(level)}
    mics = [[4.0 * (c % 8), 0.0, 4.0 * (c // 8)] for c in range(32)]
    path = tmp_path / "channels.png"
    report_figures.channel_map(path, channels, [{"kind": "dead", "channel": 3}], mics)
    assert path.stat().st_size > 5000
