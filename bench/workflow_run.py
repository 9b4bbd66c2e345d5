#!/usr/bin/env python3
"""Wall time of the imaging workflow over N example recordings (40 frames of
moving hands each, default grid): on this machine with snakemake -j, and
through the Slurm profile on a single-node cluster started for the run (as
root). Also the size on disk per sample.

Usage: bench/workflow_run.py [build dir] [recordings] [workers per recording]"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "training_set"))
from slurm_cluster import ClusterUnavailable, SlurmCluster  # noqa: E402

FRAMES = 40


def snakemake(workdir, settings, options, env=None):
    command = [sys.executable, "-m", "snakemake", "-s", str(SOURCE_DIR / "workflow" / "Snakefile"),
               "-d", str(workdir), "--quiet", "--config",
               *(f"{key}={value}" for key, value in settings.items()), *options]
    start = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        sys.exit(result.stdout)
    return seconds


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build-release").resolve()
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    workers = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    cpus = os.cpu_count()
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        recordings = scratch / "recordings"
        recordings.mkdir()
        for i in range(count):
            subprocess.run([str(build / "array_simulator"), "-o", f"hands{i}", "-f", str(FRAMES),
                            "-r", str(i + 1)], cwd=recordings, check=True, stdout=subprocess.DEVNULL)
        settings = {"recordings": recordings, "out": "set", "workers": workers,
                    "imager": build / "echo_imager"}
        print(f"{count} recordings of {FRAMES} frames, {workers} workers per recording, {cpus} CPUs")

        local = snakemake(scratch / "local", settings, ["-j", str(cpus)])
        print(f"local  snakemake -j {cpus}: {local:6.1f} s")
        dataset = scratch / "local" / "set" / "hands0" / "dataset"
        sample_bytes = (dataset / "data0.raw").stat().st_size + (dataset / "logc_data0.raw").stat().st_size
        print(f"size per sample (two volumes): {sample_bytes / 1e6:.2f} MB, "
              f"{sample_bytes * 3600 / 0.0108 / 1e12:.2f} TB per hour at one frame per 10.8 ms")

        cluster = SlurmCluster(scratch / "slurm", cpus=cpus, memory_mib=8192)
        try:
            cluster.start()
            through_slurm = snakemake(scratch / "slurm_run", settings,
                                      ["--profile", str(SOURCE_DIR / "workflow" / "profiles" / "slurm")],
                                      env=cluster.env)
            log = (scratch / "slurm_run" / "set" / "hands0")
            job_files = [path.name for path in log.glob("slurm-*.out")]
            print(f"Slurm  --profile workflow/profiles/slurm: {through_slurm:6.1f} s "
                  f"(snakemake polls every 10 s; e.g. {job_files[0] if job_files else '?'})")
        except ClusterUnavailable as reason:
            print(f"Slurm: skipped, {reason}")
        finally:
            cluster.stop()


if __name__ == "__main__":
    main()
