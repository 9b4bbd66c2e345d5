#!/usr/bin/env python3
"""Tells snakemake the state of a Slurm job: prints running, success or failed.
Asks the controller first (it keeps finished jobs for MinJobAge, 300 s by
default), then the accounting database where there is one."""

import subprocess
import sys

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED",
           "RESIZING", "STAGE_OUT", "SIGNALING", "REQUEUE_HOLD", "REQUEUE_FED"}


class ControllerUnreachable(Exception):
    pass


def controller_state(job_id):
    """The job's state, or None when the controller no longer knows the job."""
    result = subprocess.run(["scontrol", "show", "job", "-o", job_id],
                            capture_output=True, text=True, check=False)
    for field in result.stdout.split():
        if field.startswith("JobState="):
            return field.split("=", 1)[1]
    if "Invalid job id" in result.stderr:
        return None
    raise ControllerUnreachable(result.stderr.strip())


def accounting_state(job_id):
    result = subprocess.run(["sacct", "-n", "-X", "-P", "-o", "State", "-j", job_id],
                            capture_output=True, text=True, check=False)
    lines = result.stdout.split()
    return lines[0].split()[0] if result.returncode == 0 and lines else None


def main():
    job_id = sys.argv[1].split(";")[0].strip()
    try:
        state = controller_state(job_id) or accounting_state(job_id)
    except ControllerUnreachable as error:
        # Asked again at the next poll.
        print(f"status.py: no answer about job {job_id}: {error}", file=sys.stderr)
        print("running")
        return
    if state is None:
        print(f"status.py: Slurm knows no job {job_id}", file=sys.stderr)
        print("failed")
    elif state in RUNNING:
        print("running")
    elif state == "COMPLETED":
        print("success")
    else:
        print("failed")


if __name__ == "__main__":
    main()
