"""The report rules: echo_dataset.report on one recording or on the set, its
output in the log. A report that fails (bad input) is recorded in the marker
and named by the summary; in a strict run it fails the job."""

import os
import shlex
import shutil
import subprocess
import sys

import training_set

params = snakemake.params
shutil.rmtree(params.report, ignore_errors=True)  # a failed report leaves no earlier one behind
marker = os.path.join(params.folder, training_set.REPORTED_MARKER)
if os.path.exists(marker):
    os.remove(marker)

command = [sys.executable, "-m", "echo_dataset.report", *params.arguments, "-o", params.report]
path = os.environ.get("PYTHONPATH")
env = dict(os.environ, PYTHONPATH=params.package + (os.pathsep + path if path else ""))
print(shlex.join(command), flush=True)
with open(snakemake.log[0], "w") as log:
    status = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, env=env).returncode
if status < 0:
    print(f"{command[0]}: ended by signal {-status}", file=sys.stderr)
    sys.exit(1)  # not the data's fault: tried again
if status != 0:
    state, why = training_set.report_state(params.folder)
    print(f"data-quality report failed: {why or f'exit status {status}'}", file=sys.stderr)
    if params.strict:
        sys.exit(1)
with open(marker, "w", encoding="utf-8") as out:
    out.write(f"status: {status}\n")
