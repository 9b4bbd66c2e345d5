"""The imaging workflow through its Slurm profile, on a single-node cluster
that the test starts and stops itself."""

import csv
import os
import re

import pytest

from conftest import BROKEN_RECORDING, GOOD_RECORDINGS, SOURCE_DIR, make_recordings, run_workflow
from slurm_cluster import NODE, ClusterUnavailable, SlurmCluster

PROFILE = SOURCE_DIR / "workflow" / "profiles" / "slurm"
WORKERS = 2
BASE_MIB, MIB_PER_WORKER = 100, 57  # the workflow's configuration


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


def test_every_recording_is_imaged_in_its_own_slurm_job(build_dir, cluster, tmp_path):
    recordings = make_recordings(build_dir, tmp_path / "recordings")
    out = tmp_path / "set"
    # CI=true makes snakemake poll the cluster every second instead of every ten.
    env = dict(cluster.env, CI="true")
    result = run_workflow(tmp_path, SOURCE_DIR / "workflow" / "Snakefile",
                          {"recordings": recordings, "out": "set", "grid": recordings / "grid_small.txt",
                           "workers": WORKERS, "imager": build_dir / "echo_imager"},
                          ["--profile", str(PROFILE)], env=env)
    assert result.returncode != 0, result.stdout
    assert f"{BROKEN_RECORDING}: echo_imager ended normally but wrote no samples" in result.stdout

    submitted = re.findall(r"Submitted job \d+ with external jobid '(\d+)'", result.stdout)
    assert len(submitted) == 3, result.stdout
    jobs = {}
    for job_id in submitted:
        job = cluster.job(job_id)
        jobs[job["JobName"]] = (job_id, job)
    assert sorted(jobs) == sorted(f"echo_imager_{name}" for name in [*GOOD_RECORDINGS, BROKEN_RECORDING])
    for name in [*GOOD_RECORDINGS, BROKEN_RECORDING]:
        job_id, job = jobs[f"echo_imager_{name}"]
        assert job["JobState"] == "COMPLETED" and job["NodeList"] == NODE
        assert job["NumCPUs"] == str(WORKERS)
        assert job["MinMemoryNode"] == f"{BASE_MIB + WORKERS * MIB_PER_WORKER}M"
        slurm_output = out / name / f"slurm-{job_id}.out"
        assert job["StdOut"] == str(slurm_output)
        assert "rule image:" in slurm_output.read_text()
        assert (out / name / "exit_status").read_text().strip() == "0"
        assert f"Using {WORKERS} threads" in (out / name / "imager.log").read_text()

    with open(out / "index.csv", newline="") as index:
        recordings_indexed = {row["recording"] for row in csv.DictReader(index)}
    assert recordings_indexed == set(GOOD_RECORDINGS)
    assert all((out / name / "imaged").exists() for name in GOOD_RECORDINGS)
    assert not os.path.exists(out / BROKEN_RECORDING / "dataset")
