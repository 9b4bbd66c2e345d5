"""Shared pieces of the workflow and dataset-loader tests: the built programs,
small synthetic recordings and a workflow run over them."""

import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "python"))
sys.path.insert(0, str(SOURCE_DIR / "workflow" / "scripts"))

# A coarse grid (15 x 40 x 15) that keeps the imaging quick; the simulator's
# hands lie inside it.
SMALL_GRID = "0\n1\n-130\n-130\n-100\n400\n20\n10\n"
SMALL_STEPS = (15, 40, 15)
GOOD_RECORDINGS = {"hands_a": ["-f", "4"], "hands_c": ["-f", "3", "-r", "2"]}
BROKEN_RECORDING = "truncated_b"
HEADER_BYTES = 16


@pytest.fixture(scope="session")
def build_dir():
    path = Path(os.environ.get("ECHO_BUILD_DIR", SOURCE_DIR / "build")).resolve()
    for program in ("echo_imager", "array_simulator"):
        if not (path / program).exists():
            pytest.fail(f"{path / program} is not built (set ECHO_BUILD_DIR to the build folder)")
    return path


def simulate(build_dir, folder, name, options):
    subprocess.run([str(build_dir / "array_simulator"), "-o", name, *options], cwd=folder,
                   check=True, stdout=subprocess.DEVNULL)


def make_recordings(build_dir, folder):
    """Two good recordings and one whose header is cut short, in `folder`."""
    folder.mkdir(parents=True, exist_ok=True)
    for name, options in GOOD_RECORDINGS.items():
        simulate(build_dir, folder, name, options)
    good = folder / (next(iter(GOOD_RECORDINGS)) + "_data.raw")
    (folder / (BROKEN_RECORDING + "_data.raw")).write_bytes(good.read_bytes()[: HEADER_BYTES - 6])
    shutil.copy(folder / (next(iter(GOOD_RECORDINGS)) + "_leap.txt"),
                folder / (BROKEN_RECORDING + "_leap.txt"))
    (folder / "grid_small.txt").write_text(SMALL_GRID)
    return folder


PARTIAL_RECORDINGS = {"cut_short": 5, "few_hands": 4, "no_hands": 3}  # frames announced


def make_partial_recordings(build_dir, folder):
    """Recordings that give fewer samples or labels than they announce:
    cut_short holds 2.48 of its 5 frames, few_hands has hand records for 2 of
    its 4 frames, no_hands has no hand file at all."""
    folder.mkdir(parents=True, exist_ok=True)
    for name, frames in PARTIAL_RECORDINGS.items():
        simulate(build_dir, folder, name, ["-f", str(frames)])
    raw = folder / "cut_short_data.raw"
    frame_words = struct.unpack("<4I", raw.read_bytes()[:HEADER_BYTES])[1]
    with open(raw, "r+b") as file:
        file.truncate(HEADER_BYTES + int(2.48 * 4 * frame_words))
    hands = folder / "few_hands_leap.txt"
    hands.write_text("".join(hands.read_text().splitlines(keepends=True)[:2]))
    (folder / "no_hands_leap.txt").unlink()
    (folder / "grid_small.txt").write_text(SMALL_GRID)
    return folder


# A grid fine enough to see a 30 mm label offset (19 x 45 x 19), and
# recordings at 200 frames/s: one clean, two with label faults planted.
LABEL_GRID = "0\n1\n-45\n-45\n-150\n450\n5\n10\n"
LABEL_RECORDINGS = {"clean": ["-f", "24"], "late_labels": ["-f", "48", "-H", "1", "-D", "lag:50"],
                    "shifted_labels": ["-f", "24", "-D", "offset:30,0,0"]}
LABEL_FLAGS_IN_SUMMARY = {"late_labels": "lag +10 frames (+50 ms)", "shifted_labels": "offset 30 mm"}


def make_label_recordings(build_dir, folder):
    folder.mkdir(parents=True, exist_ok=True)
    for name, options in LABEL_RECORDINGS.items():
        simulate(build_dir, folder, name, ["-w", "24000", *options])
    (folder / "grid_labels.txt").write_text(LABEL_GRID)
    return folder


def run_workflow(workdir, snakefile, settings, options=(), env=None):
    """snakemake in `workdir` with `settings` as --config; stdout and stderr merged."""
    command = [sys.executable, "-m", "snakemake", "-s", str(snakefile), "-d", str(workdir),
               "--config", *(f"{key}={value}" for key, value in settings.items()), *options]
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          env=env, timeout=600)


def read_labels(path):
    """Label lines as (sample, class, twelve floats), read independently of the loader."""
    labels = []
    for line in Path(path).read_text().splitlines():
        fields = [field.strip() for field in line.split(",")]
        labels.append((fields[0], int(fields[1]), [float(value) for value in fields[2:]]))
    return labels


@pytest.fixture(scope="session")
def installed_prefix(build_dir, tmp_path_factory):
    """The build installed with cmake --install into a scratch prefix."""
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    return prefix


@pytest.fixture(scope="session")
def imaged_set(build_dir, installed_prefix, tmp_path_factory):
    """One run of the installed workflow, the imager taken from PATH, over the
    three recordings: (work folder, output folder, snakemake's result)."""
    workdir = tmp_path_factory.mktemp("local_run")
    recordings = make_recordings(build_dir, workdir / "recordings")
    env = dict(os.environ, PATH=f"{installed_prefix / 'bin'}{os.pathsep}{os.environ['PATH']}")
    snakefile = installed_prefix / "share" / "ultrasonic_hand_imaging" / "workflow" / "Snakefile"
    result = run_workflow(workdir, snakefile,
                          {"recordings": recordings, "out": "set", "grid": recordings / "grid_small.txt",
                           "workers": 2},
                          ["-j", "2", "--keep-going", "--printshellcmds"], env=env)
    return workdir, workdir / "set", result
