#!/usr/bin/env python3
"""sbatch for the profile's cluster submission: the arguments go to sbatch as
they are. When sbatch cannot submit a job, its own words (an unknown partition
or account, a time limit over the partition's, no controller) are also written
into the file the job's output would have gone to (--output), where the
workflow's summary quotes them."""

import subprocess
import sys

NOT_SUBMITTED = "sbatch could not submit this job"


def main(arguments):
    try:
        result = subprocess.run(["sbatch", *arguments], capture_output=True, text=True, check=False)
        status, words = result.returncode, result.stderr
        sys.stdout.write(result.stdout)
    except OSError as error:
        status, words = 127, f"sbatch: {error.strerror} (is Slurm's client installed on this machine?)\n"
    sys.stderr.write(words)
    if status != 0:
        output = next((argument.split("=", 1)[1] for argument in arguments if argument.startswith("--output=")),
                      None)
        if output:
            try:
                with open(output, "w", encoding="utf-8") as file:
                    file.write(f"{NOT_SUBMITTED} (exit status {status}):\n{words}")
            except OSError:
                pass  # the words are on snakemake's standard error all the same
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
