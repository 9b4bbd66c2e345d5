"""The imaging workflow through its Slurm profile, on a single-node cluster
that the test starts and stops itself."""

import csv
import os
import re

import pytest

from conftest import (BROKEN_RECORDING, GOOD_RECORDINGS, LABEL_FLAGS_IN_SUMMARY, SOURCE_DIR,
                      make_label_recordings, make_recordings, run_workflow, simulate)
from slurm_cluster import NODE, ClusterUnavailable, SlurmCluster

PROFILE = SOURCE_DIR / "workflow" / "profiles" / "slurm"
WORKERS = 2
BASE_MIB, MIB_PER_WORKER = 120, 12  # the workflow's configuration
CANCELLED_ONCE = "hands_c"
RETRIES = 1


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    cluster = SlurmCluster(tmp_path_factory.mktemp("slurm"))
    try:
        cluster.start()
    except ClusterUnavailable as reason:
        cluster.stop()
        pytest.skip(f"no single-node Slurm cluster here: {reason}")
    yield cluster
    cluster.stop()


def cancelling_imager(folder, imager):
    """An imager whose first job for CANCELLED_ONCE is cancelled by Slurm
    (scancel of its own job, as an operator or a time limit would end it)."""
    marker = folder / "cancelled_once"
    script = folder / "echo_imager"
    script.write_text(f"""#!/bin/sh
case "$*" in *{CANCELLED_ONCE}*)
    if [ ! -e {marker} ]; then touch {marker}; scancel "$SLURM_JOB_ID"; sleep 60; fi;;
esac
exec {imager} "$@"
""")
    script.chmod(0o755)
    return script


def test_every_recording_is_imaged_in_its_own_slurm_job(build_dir, cluster, tmp_path):
    recordings = make_recordings(build_dir, tmp_path / "recordings")
    out = tmp_path / "set"
    # CI=true makes snakemake poll the cluster every second instead of every ten.
    env = dict(cluster.env, CI="true")
    imager = cancelling_imager(tmp_path, build_dir / "echo_imager")
    result = run_workflow(tmp_path, SOURCE_DIR / "workflow" / "Snakefile",
                          {"recordings": recordings, "out": "set", "grid": recordings / "grid_small.txt",
                           "workers": WORKERS, "imager": imager, "runtime_minutes": 7,
                           "partition": "scratch"},
                          ["--profile", str(PROFILE), "--restart-times", str(RETRIES)], env=env)
    assert result.returncode != 0, result.stdout
    assert f"{BROKEN_RECORDING}: echo_imager ended normally but wrote no samples" in result.stdout

    submitted = re.findall(r"Submitted job \d+ with external jobid '(\d+)'", result.stdout)
    jobs = {}
    for job_id in submitted:
        job = cluster.job(job_id)
        jobs.setdefault(job["JobName"], []).append((job_id, job))
    # One job per good recording, the cancelled one's retry, and every try of
    # the broken one; a report job per good recording.
    assert {name: len(tries) for name, tries in jobs.items()} == {
        "echo_imager_hands_a": 1, f"echo_imager_{CANCELLED_ONCE}": 2,
        f"echo_imager_{BROKEN_RECORDING}": 1 + RETRIES,
        **{f"echo_report_{name}": 1 for name in GOOD_RECORDINGS}}, result.stdout
    for name in GOOD_RECORDINGS:
        assert jobs[f"echo_report_{name}"][0][1]["JobState"] == "COMPLETED"
        assert (out / name / "report" / "report.json").exists()
    for name in [*GOOD_RECORDINGS, BROKEN_RECORDING]:
        tries = jobs[f"echo_imager_{name}"]
        for attempt, (job_id, job) in enumerate(tries, 1):
            assert job["NodeList"] == NODE and job["Partition"] == "scratch"
            assert job["NumCPUs"] == str(WORKERS)
            assert job["MinMemoryNode"] == f"{(BASE_MIB + WORKERS * MIB_PER_WORKER) * attempt}M"
            assert job["TimeLimit"] == f"00:{7 * attempt:02d}:00"
            assert job["StdOut"] == str(out / name / f"slurm-attempt{attempt}.out")
        states = [job["JobState"] for _, job in tries]
        if name == BROKEN_RECORDING:
            # A recording the imager cannot image is a failed job, not a completed one.
            assert states == ["FAILED"] * (1 + RETRIES) and tries[0][1]["ExitCode"] != "0:0"
        elif name == CANCELLED_ONCE:
            assert states == ["CANCELLED", "COMPLETED"]
        else:
            assert states == ["COMPLETED"]
        assert "rule image:" in (out / name / f"slurm-attempt{len(tries)}.out").read_text()
    for name in GOOD_RECORDINGS:
        assert (out / name / "exit_status").read_text().strip() == "0"
        assert f"Using {WORKERS} threads" in (out / name / "imager.log").read_text()

    # The index of the recordings that succeeded is written in the same run.
    with open(out / "index.csv", newline="") as index:
        recordings_indexed = {row["recording"] for row in csv.DictReader(index)}
    assert recordings_indexed == set(GOOD_RECORDINGS)
    assert all((out / name / "accepted").exists() for name in GOOD_RECORDINGS)
    assert not os.path.exists(out / BROKEN_RECORDING / "dataset")
    assert f"Failed recordings (not in the index): {BROKEN_RECORDING}" in result.stdout


def test_recordings_with_label_flags_stay_out_of_the_index_on_slurm(build_dir, cluster, tmp_path):
    recordings = make_label_recordings(build_dir, tmp_path / "recordings")
    out = tmp_path / "set"
    result = run_workflow(tmp_path, SOURCE_DIR / "workflow" / "Snakefile",
                          {"recordings": recordings, "out": "set", "grid": recordings / "grid_labels.txt",
                           "workers": 1, "imager": build_dir / "echo_imager", "runtime_minutes": 7,
                           "exclude_label_flags": "true"},
                          ["--profile", str(PROFILE)], env=dict(cluster.env, CI="true"))
    assert result.returncode == 0, result.stdout
    submitted = re.findall(r"Submitted job \d+ with external jobid '(\d+)'", result.stdout)
    names = sorted(cluster.job(job_id)["JobName"] for job_id in submitted)
    assert names.count("echo_report_shifted_labels") == 1 and "echo_report_set" in names, names
    with open(out / "index.csv", newline="") as index:
        assert {row["recording"] for row in csv.DictReader(index)} == {"clean"}
    summary = (out / "summary.txt").read_text()
    for name, flags in LABEL_FLAGS_IN_SUMMARY.items():
        assert f"    {name}: {flags}" in summary, summary
    assert "Left out of the index for their label flags (exclude_label_flags=true): late_labels" in summary


def test_a_job_sbatch_cannot_submit_is_summarised_in_sbatchs_own_words(build_dir, tmp_path):
    """No cluster needed: an sbatch that refuses every job, as for an unknown partition."""
    recordings = tmp_path / "recordings"
    recordings.mkdir()
    simulate(build_dir, recordings, "hands_a", ["-f", "2"])
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "sbatch").write_text("#!/bin/sh\n"
                                    "echo 'sbatch: error: invalid partition specified: gpu' >&2\n"
                                    "echo 'sbatch: error: Batch job submission failed: Invalid partition name "
                                    "specified' >&2\nexit 1\n")
    (bin_dir / "sbatch").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    result = run_workflow(tmp_path, SOURCE_DIR / "workflow" / "Snakefile",
                          {"recordings": recordings, "out": "set", "imager": build_dir / "echo_imager",
                           "reports": "false", "partition": "gpu"},
                          ["--profile", str(PROFILE), "--restart-times", "0"], env=env)
    assert result.returncode != 0, result.stdout
    assert ("hands_a: its Slurm job was not submitted; sbatch said:\n"
            "    sbatch: error: invalid partition specified: gpu\n"
            "    sbatch: error: Batch job submission failed: Invalid partition name specified\n") in result.stdout
    assert "left no exit status" not in result.stdout
