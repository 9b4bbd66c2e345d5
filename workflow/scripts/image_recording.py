"""The image rule: runs echo_imager on one recording in its working folder and
fails the job when the recording gives no complete dataset."""

import os
import shlex
import shutil
import subprocess
import sys

import training_set

params = snakemake.params
folder = params.folder
# Never outlive a failed run: the dataset and what was made of it.
for stale in ("dataset", training_set.REPORT_FOLDER):
    shutil.rmtree(os.path.join(folder, stale), ignore_errors=True)
for stale in (training_set.fmt.FILE_NAME, training_set.fmt.FILE_NAME + training_set.fmt.PART_SUFFIX,
              "exit_status", training_set.IMAGED_MARKER, training_set.ACCEPTED_MARKER,
              training_set.REPORTED_MARKER, training_set.REPORT_LOG):
    if os.path.exists(os.path.join(folder, stale)):
        os.remove(os.path.join(folder, stale))

command = [params.imager, "-i", params.prefix, "-g", params.grid, *params.geometry,
           "-t", str(snakemake.threads), "-v", "0", *params.dataset]
print(f"cd {shlex.quote(folder)} && {shlex.join(command)}  # {params.identity}", flush=True)
with open(snakemake.log[0], "w") as log:
    status = subprocess.run(command, cwd=folder, stdout=log, stderr=subprocess.STDOUT).returncode
if status < 0:
    status = 128 - status  # ended by a signal, as the shell reports it
with open(os.path.join(folder, "exit_status"), "w") as status_file:
    status_file.write(f"{status}\n")

report = training_set.RecordingReport(folder, snakemake.wildcards.name, snakemake.input.data)
if report.problem:
    print(report.problem, file=sys.stderr)
    sys.exit(1)
training_set.write_marker(folder, snakemake.input.data, params.identity)
