"""The baseline hand detector (echo_dataset.train, echo_dataset.predict,
echo_dataset.evaluate): two epochs on a tiny simulated set imaged on the
small grid."""

import csv
import io
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from echo_dataset import evaluate as evaluate_command, predict as predict_command, train as train_command
from echo_dataset.command_errors import run_command
from conftest import SMALL_GRID, SMALL_STEPS, SOURCE_DIR, simulate

RECORDINGS = {"walk_1": 1, "walk_2": 2, "walk_3": 3}  # name: noise seed
# The same fan with a shorter depth: 15 x 30 x 15.
OTHER_GRID = SMALL_GRID.replace("\n400\n", "\n300\n")
# The same steps (15 x 40 x 15) over another extent: the near plane at 150 mm.
SHIFTED_GRID = SMALL_GRID.replace("\n-100\n", "\n-150\n")
TIMING_KEYS = ("seconds", "training_ms_per_frame")


def image(build_dir, folder, name, grid, options=()):
    """Simulates and images one recording into <folder>/<name>/dataset."""
    work = folder / name
    work.mkdir(parents=True)
    simulate(build_dir, work, name, ["-f", "8", *options])
    subprocess.run([str(build_dir / "echo_imager"), "-i", name, "-g", str(grid), "-t", "2"], cwd=work,
                   check=True, stdout=subprocess.DEVNULL)
    return work / "dataset"


def run_module(module, *arguments):
    env = dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python"), PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-m", f"echo_dataset.{module}", *map(str, arguments)],
                          capture_output=True, text=True, env=env, timeout=120)


def train(datasets, out, grid):
    return run_module("train", *datasets, "--out", out, "--grid", grid, "--epochs", "2", "--batch-size", "4",
                      "--threads", "2", "--unchecked", "--val-fraction", "0.3")


@pytest.fixture(scope="module")
def tiny_set(build_dir, tmp_path_factory):
    folder = tmp_path_factory.mktemp("baseline")
    grid = folder / "grid_small.txt"
    grid.write_text(SMALL_GRID)
    other_grid = folder / "grid_other.txt"
    other_grid.write_text(OTHER_GRID)
    datasets = [image(build_dir, folder, name, grid, ["-r", str(seed)]) for name, seed in RECORDINGS.items()]
    other = image(build_dir, folder / "other", "walk_9", other_grid)
    shifted_grid = folder / "grid_shifted.txt"
    shifted_grid.write_text(SHIFTED_GRID)
    image(build_dir, folder / "shifted", "walk_8", shifted_grid)
    return folder, grid, datasets, other


@pytest.fixture(scope="module")
def trained(tiny_set):
    folder, grid, datasets, _ = tiny_set
    result = train(datasets, folder / "run", grid)
    assert result.returncode == 0, result.stderr
    return folder / "run", result


def without_timing(metrics):
    for entry in metrics["history"]:
        for key in TIMING_KEYS:
            del entry[key]
    return metrics


def test_training_lowers_the_loss_and_writes_its_outputs(trained):
    out, result = trained
    epochs = [line for line in result.stdout.splitlines() if line.startswith("epoch ")]
    assert len(epochs) == 2 and "validation accuracy" in epochs[0] and " s (" in epochs[0]
    metrics = json.loads((out / "metrics.json").read_text())
    losses = [entry["loss"] for entry in metrics["history"]]
    assert losses[1] < losses[0]
    assert set(metrics["classes"]) == {"none", "left", "right", "both"}
    assert {"precision", "recall"} <= set(metrics["classes"]["left"])
    counts = metrics["confusion_matrix"]["counts"]
    assert len(counts) == 4 and sum(map(sum, counts)) == metrics["validation_frames"] == 8
    for key in ("palm_error", "strongest_echo_palm_error"):
        assert set(metrics[key]) == {"left", "right"}
        assert metrics[key]["left"]["hands"] == 4 and metrics[key]["left"]["median_mm"] >= 0
    assert "(strongest echo: left " in result.stdout.splitlines()[-1]
    assert len(metrics["validation_recordings"]) == 1
    for picture in ("learning_curves.png", "confusion_matrix.png"):
        assert (out / picture).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_same_command_gives_the_same_metrics(tiny_set, trained):
    folder, grid, datasets, _ = tiny_set
    out, _ = trained
    again = train(datasets, folder / "again", grid)
    assert again.returncode == 0, again.stderr
    first, second = (without_timing(json.loads((run / "metrics.json").read_text())) for run in (out, folder / "again"))
    assert first == second


def test_predict_reproduces_the_validation_classes(tiny_set, trained):
    folder, _, _, _ = tiny_set
    out, _ = trained
    with open(out / "validation_predictions.csv", newline="") as file:
        reported = list(csv.DictReader(file))
    recording = reported[0]["recording"]
    result = run_module("predict", out / "model.pt", folder / recording / "dataset", "--threads", "2")
    assert result.returncode == 0, result.stderr
    lines = list(csv.DictReader(io.StringIO(result.stdout)))
    assert [(line["sample"], line["class"]) for line in lines] == \
        [(line["sample"], line["predicted"]) for line in reported]
    for line in lines:
        assert sum(float(line[f"p_{name}"]) for name in ("none", "left", "right", "both")) == \
            pytest.approx(1, abs=1e-3)
        left_present = line["class"] in ("left", "both")
        assert (line["left_palm_y_mm"] != "nan") == left_present
        if left_present:
            assert float(line["left_palm_y_mm"]) < 0  # in front of the array


def test_evaluate_gives_train_s_validation_figures_and_the_rule_s(tiny_set, trained, tmp_path):
    # The held-out recording through evaluate: the same frames, the same figures as train reported.
    folder, _, _, _ = tiny_set
    out, _ = trained
    metrics = json.loads((out / "metrics.json").read_text())
    (recording,) = metrics["validation_recordings"]
    result = run_module("evaluate", out / "model.pt", folder / recording / "dataset", "--threads", "2",
                        "--json", tmp_path / "figures.json")
    assert result.returncode == 0, result.stderr
    figures = json.loads((tmp_path / "figures.json").read_text())
    assert figures["frames"] == metrics["validation_frames"]
    assert figures["accuracy"] == pytest.approx(metrics["validation_accuracy"])
    assert figures["confusion_matrix"] == metrics["confusion_matrix"]
    for key in ("palm_error", "strongest_echo_palm_error"):
        for side in ("left", "right"):
            assert figures[key][side]["median_mm"] == pytest.approx(metrics[key][side]["median_mm"], rel=1e-4)
            assert figures[key][side]["p90_mm"] == pytest.approx(metrics[key][side]["p90_mm"], rel=1e-4)
    lines = result.stdout.splitlines()
    assert lines[0] == f"{figures['frames']} frames from 1 recordings"
    assert lines[1] == f"accuracy {100 * figures['accuracy']:.1f} %"
    rows = {line.split()[0]: [int(count) for count in line.split()[1:]] for line in lines[4:8]}
    assert rows == dict(zip(("none", "left", "right", "both"), figures["confusion_matrix"]["counts"]))
    single = figures["single_hand_side"]
    labelled = np.array(figures["confusion_matrix"]["counts"])
    assert single["frames"] == labelled[1:3].sum()
    assert single["network"] == pytest.approx((labelled[1, 1] + labelled[2, 2]) / single["frames"])
    assert lines[8] == (f"single hands of the labelled side: network {100 * single['network']:.1f} %, "
                        f"strongest echo's side {100 * single['strongest_echo']:.1f} % (of {single['frames']})")
    left = lines[-2].split()
    network, rule = figures["palm_error"]["left"], figures["strongest_echo_palm_error"]["left"]
    assert left == ["left", "4", f"{network['median_mm']:.1f}", "/", f"{network['p90_mm']:.1f}",
                    f"{rule['median_mm']:.1f}", "/", f"{rule['p90_mm']:.1f}"]


def spoil_label_file(tiny_set, tmp_path):
    copy = tmp_path / "walk_1"
    shutil.copytree(tiny_set[2][0].parent, copy)
    os.remove(copy / "dataset" / "train_output_no_check.txt")
    return ["train", copy / "dataset", tiny_set[2][1]], "walk_1/dataset/train_output_no_check.txt: no such file"


def empty_index(tiny_set, tmp_path):
    (tmp_path / "data_info.txt").write_text("".join(f"{n}\n" for n in SMALL_STEPS))
    (tmp_path / "index.csv").write_text("recording,sample,class," + ",".join(["v"] * 12) + ",checked\n")
    return ["train", tmp_path / "index.csv"], "index.csv: no samples with checked=0"


@pytest.mark.parametrize("make_case", [
    lambda tiny_set, tmp_path: (["train", *tiny_set[2][:2], tiny_set[3]],
                                "walk_9/dataset: volumes of 15 x 30 x 15 steps, "),
    spoil_label_file,
    empty_index,
    lambda tiny_set, tmp_path: (["predict", tiny_set[1], tiny_set[2][0]],
                                "grid_small.txt: not a model saved by echo_dataset.train"),
    lambda tiny_set, tmp_path: (["predict", tmp_path / "none.pt", tiny_set[2][0]], "none.pt: no such model file"),
    lambda tiny_set, tmp_path: (["evaluate", tiny_set[1], tiny_set[2][0]],
                                "grid_small.txt: not a model saved by echo_dataset.train"),
    lambda tiny_set, tmp_path: (["train", tiny_set[2][0], "--grid", SOURCE_DIR / "config" / "grid_default.txt"],
                                "grid_default.txt has x_min -130, z_min -130, y_start -100, y_range 600, "
                                "xz_step 5, y_step 4 mm, point-to-point delays (53 x 150 x 53 steps)"),
    lambda tiny_set, tmp_path: (["train", tiny_set[2][0], "--grid", tiny_set[0] / "grid_shifted.txt"],
                                "(they differ in y_start -100 vs -150)"),
    lambda tiny_set, tmp_path: (["train", tiny_set[2][0], tiny_set[0] / "shifted" / "walk_8" / "dataset"],
                                "a set takes volumes of one grid only"),
], ids=["mixed shapes", "missing label file", "empty index", "not our model", "no model", "evaluate, not our model",
        "wrong grid file",
        "grid of the same steps", "mixed grids of the same steps"])
def test_bad_input_is_named_with_exit_status_1(tiny_set, tmp_path, make_case, capsys):
    # In this process (as the module's entry point runs it), to spare a start of torch per case.
    (module, *arguments), message = make_case(tiny_set, tmp_path)
    if module == "train":
        arguments = [*arguments, "--out", tmp_path / "out", "--unchecked", "--threads", "2"]
    command = {"train": train_command, "predict": predict_command, "evaluate": evaluate_command}[module]
    with pytest.raises(SystemExit) as ended:
        run_command(f"echo_dataset.{module}", command.main, [str(argument) for argument in arguments])
    assert ended.value.code == 1
    stderr = capsys.readouterr().err
    assert stderr.startswith(f"echo_dataset.{module}: ") and message in stderr, stderr
    assert stderr.count("\n") == 1


@pytest.mark.parametrize("module", ["predict", "evaluate"])
@pytest.mark.parametrize("folder, differences", [
    ("other", "y_range 300 vs 400"),
    ("shifted", "y_start -150 vs -100"),
], ids=["other steps", "same steps, another extent"])
def test_a_model_is_refused_on_another_grid_in_one_line(tiny_set, trained, folder, differences, module):
    dataset = next((tiny_set[0] / folder).glob("*/dataset"))
    out, _ = trained
    result = run_module(module, out / "model.pt", dataset, "--threads", "2")
    assert result.returncode == 1 and result.stdout == "", result.stdout
    assert result.stderr.count("\n") == 1, result.stderr
    assert f"{dataset}: imaged on the grid " in result.stderr
    assert "model.pt has x_min -130, z_min -130, y_start -100, y_range 400" in result.stderr
    assert f"(they differ in {differences})" in result.stderr


def test_a_dataset_without_its_grid_file_is_judged_by_its_steps(tiny_set, trained, tmp_path):
    copy = tmp_path / "walk_1"
    shutil.copytree(tiny_set[2][0].parent, copy)
    os.remove(copy / "dataset" / "grid_config.txt")
    out, _ = trained
    result = run_module("predict", out / "model.pt", copy / "dataset", "--threads", "2")
    assert result.returncode == 0, result.stderr
    other = tmp_path / "walk_9"
    shutil.copytree(tiny_set[3].parent, other)
    os.remove(other / "dataset" / "grid_config.txt")
    result = run_module("predict", out / "model.pt", other / "dataset", "--threads", "2")
    assert result.returncode == 1
    assert "model.pt: trained on volumes of 15 x 40 x 15 steps" in result.stderr
    assert "has 15 x 30 x 15 (x_steps x y_steps x z_steps)" in result.stderr
