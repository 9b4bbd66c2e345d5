# Settings, recordings and helpers of the imaging workflow (the rules are in
# the Snakefile).

import hashlib
import math
import os
import shutil
import subprocess
import sys

from snakemake.exceptions import WorkflowError

sys.path.insert(0, os.path.join(workflow.basedir, "scripts"))
import training_set


def setting_path(key, default=""):
    value = str(config.get(key) or default)
    return os.path.abspath(value) if value else ""


def setting_flag(key):
    value = config.get(key, False)
    if isinstance(value, bool):
        return value
    text = str(value).strip().lower()
    if text not in ("true", "false", "1", "0", "yes", "no", ""):
        raise WorkflowError(f"{key} must be true or false, not {value!r}")
    return text in ("true", "1", "yes")


def setting_choice(key, choices, default):
    value = str(config.get(key) or default)
    if value not in choices:
        raise WorkflowError(f"{key} must be one of {', '.join(choices)}, not {value!r}")
    return value


RECORDINGS = setting_path("recordings")
# The dataset of each recording: the folder dataset/ or the file dataset.h5
# of volumes of DATASET_DTYPE (echo_imager --dataset-format h5 --dataset-dtype).
DATASET_FORMAT = setting_choice("dataset_format", ("folder", "h5"), "folder")
DATASET_DTYPE = setting_choice("dataset_dtype", ("float32", "float16", "log8"), "float32")
DATASET_NAME = training_set.fmt.FILE_NAME if DATASET_FORMAT == "h5" else training_set.fmt.FOLDER_NAME
# log8's compression (--dataset-filter): deflate, or lz4 or zstd through the Blosc filter plugin.
DATASET_FILTER = setting_choice("dataset_filter", ("deflate", "lz4", "zstd"), "deflate")
DATASET_OPTIONS = ["--dataset-format", "h5", "--dataset-dtype", DATASET_DTYPE] if DATASET_FORMAT == "h5" else []
if DATASET_FILTER != "deflate":
    DATASET_OPTIONS += ["--dataset-filter", DATASET_FILTER]
OUT = str(config["out"])
# The grid shipped beside the workflow (the source tree and the installed share
# folder have the same layout).
GRID = setting_path("grid", os.path.join(workflow.basedir, "..", "config", "grid_default.txt"))
GEOMETRY = setting_path("geometry")
WORKERS = int(config["workers"])
IMAGER_BASE_MIB = int(config["imager_base_mib"])
IMAGER_MIB_PER_WORKER = int(config["imager_mib_per_worker"])
RUNTIME_MINUTES = int(config["runtime_minutes"])
STRICT = setting_flag("strict")
REPORTS = setting_flag("reports")
EXCLUDE_LABEL_FLAGS = setting_flag("exclude_label_flags")
REPORT_MIB = int(config["report_mib"])
# echo_dataset beside the workflow (the source tree and the installed share
# folder have the same layout); the report rules put it first on PYTHONPATH.
PACKAGE_DIR = os.path.abspath(os.path.join(workflow.basedir, "..", "python"))

IMAGER = shutil.which(str(config.get("imager") or "echo_imager"))
if IMAGER is None:
    raise WorkflowError(
        f"echo_imager not found: {config.get('imager') or 'echo_imager'!r} is no executable "
        "(set 'imager' in the configuration to its path, or put it on PATH)")
IMAGER = os.path.abspath(IMAGER)
if WORKERS < 1:
    raise WorkflowError(f"workers must be at least 1, not {WORKERS}")
if RUNTIME_MINUTES < 1:
    raise WorkflowError(f"runtime_minutes must be at least 1, not {RUNTIME_MINUTES}")
for key, path in (("recordings", RECORDINGS), ("grid", GRID), ("geometry", GEOMETRY)):
    if path and not os.path.exists(path):
        raise WorkflowError(f"{key}: {path} does not exist")

DATA_SUFFIX = "_data.raw"
HAND_SUFFIX = "_leap.txt"
NAMES = sorted(entry[: -len(DATA_SUFFIX)] for entry in os.listdir(RECORDINGS)
               if entry.endswith(DATA_SUFFIX) and len(entry) > len(DATA_SUFFIX))
if EXCLUDE_LABEL_FLAGS and not REPORTS:
    raise WorkflowError("exclude_label_flags=true needs the reports that find the label flags "
                        "(reports=true)")
if REPORTS and training_set.REPORT_FOLDER in NAMES:
    raise WorkflowError(f"a recording named {training_set.REPORT_FOLDER!r} would share its folder with the "
                        f"set's report: rename it, or run with reports=false")
if REPORTS and not os.path.isfile(os.path.join(PACKAGE_DIR, "echo_dataset", "report.py")):
    raise WorkflowError(f"no echo_dataset package in {PACKAGE_DIR} for the data-quality reports "
                        "(run with reports=false to make volumes only)")
if not NAMES:
    raise WorkflowError(f"no recordings (<name>{DATA_SUFFIX}, optionally with <name>{HAND_SUFFIX}) "
                        f"in {RECORDINGS}")


def imager_identity(imager):
    """The imager's --version line and a digest of the program file: a
    rebuilt or another imager images every recording again."""
    try:
        answer = subprocess.run([imager, "--version"], capture_output=True, text=True, timeout=60)
        version = answer.stdout.strip().splitlines()[0] if answer.returncode == 0 and answer.stdout.strip() \
            else "(no --version)"
    except (OSError, subprocess.TimeoutExpired) as error:
        raise WorkflowError(f"{imager} --version: {error}")
    digest = hashlib.sha256()
    with open(imager, "rb") as program:
        for block in iter(lambda: program.read(1 << 20), b""):
            digest.update(block)
    return f"{version}, sha256 {digest.hexdigest()[:16]}"


IMAGER_IDENTITY = imager_identity(IMAGER)


def recording_path(name, suffix):
    return os.path.join(RECORDINGS, f"{name}{suffix}")


def folder(name):
    return os.path.join(OUT, name)


def out_path(*parts):
    return os.path.join(OUT, *parts)


def recording_inputs(wildcards):
    """The recording pair; a recording without its hand file is imaged
    without (every class 0) and marked in the index."""
    inputs = {"data": recording_path(wildcards.name, DATA_SUFFIX), "grid": GRID}
    hands = recording_path(wildcards.name, HAND_SUFFIX)
    if os.path.exists(hands):
        inputs["hands"] = hands
    if GEOMETRY:
        inputs["geometry"] = GEOMETRY
    return inputs


def relative_to_folder(path, name):
    # The imager runs inside the working folder and keeps names in short
    # buffers: a relative path is usually the shorter one.
    return os.path.relpath(path, os.path.abspath(folder(name)))


def imager_mib(workers, attempt=1):
    """Memory of one imager run with `workers` worker threads, MiB; a retry
    after a failed attempt (Slurm may have ended it for its memory) asks for
    more."""
    return (IMAGER_BASE_MIB + workers * IMAGER_MIB_PER_WORKER) * attempt


def report_inputs(wildcards):
    """A recording's report comes after its check; it reads the pair again."""
    inputs = {"accepted": out_path(wildcards.name, training_set.ACCEPTED_MARKER),
              "data": recording_path(wildcards.name, DATA_SUFFIX)}
    hands = recording_path(wildcards.name, HAND_SUFFIX)
    if os.path.exists(hands):
        inputs["hands"] = hands
    return inputs


def report_targets():
    """The reports' markers, none with reports=false."""
    if not REPORTS:
        return []
    return [out_path(training_set.REPORTED_MARKER),
            *(out_path(name, training_set.REPORTED_MARKER) for name in NAMES)]


def index_inputs():
    """The recordings' markers the index waits for: accepted, and with
    exclude_label_flags also reported (their label flags decide)."""
    inputs = [out_path(name, training_set.ACCEPTED_MARKER) for name in NAMES]
    if EXCLUDE_LABEL_FLAGS:
        inputs += [out_path(name, training_set.REPORTED_MARKER) for name in NAMES]
    return inputs


def sbatch_options(wildcards, attempt):
    """--partition, --account and --qos of the configuration, those set."""
    options = [f"--{option}={config[key]}" for option, key in
               (("partition", "partition"), ("account", "account"), ("qos", "qos")) if config.get(key)]
    return " ".join(options)


def raw_paths():
    return {name: recording_path(name, DATA_SUFFIX) for name in NAMES}


def show_summary_if_unchanged(run_log):
    """The summary of a run whose summary rule did not run (nothing had
    changed): the one in <out>/summary.txt, on standard error as the rule
    prints it. `run_log` is snakemake's log of this run, which names the
    summary job when there was one."""
    try:
        with open(run_log, encoding="utf-8", errors="replace") as log:
            if any(line.split() in (["rule", "summary:"], ["localrule", "summary:"]) for line in log):
                return  # the rule printed it
    except (OSError, TypeError):
        pass
    try:
        with open(out_path(training_set.SUMMARY_NAME), encoding="utf-8") as summary:
            text = summary.read()
    except OSError:
        return
    print(text, end="", file=sys.stderr)


def start_run():
    # Slurm writes a job's output into the working folder before the job can create it.
    for name in NAMES:
        os.makedirs(folder(name), exist_ok=True)


def finish_failed_run():
    """After a failed run: the index of the recordings that were imaged, and
    the summary of all (the index rule does both when every recording succeeds)."""
    if not os.path.isdir(OUT):
        return
    accepted = [name for name in NAMES if os.path.exists(out_path(name, training_set.ACCEPTED_MARKER))]
    training_set.finish(OUT, NAMES, raw_paths(), STRICT, index_names=accepted,
                        show=lambda text: print(text, end="", file=sys.stderr), reports=REPORTS,
                        exclude_label_flags=EXCLUDE_LABEL_FLAGS)
