"""The check rule: accepts an imaged recording into the index, or, in a
strict run, fails it when the imager warned."""

import sys

import training_set

report = training_set.RecordingReport(snakemake.params.folder, snakemake.wildcards.name, "")
problem = report.strict_problem() if snakemake.params.strict else None
with open(snakemake.log[0], "w", encoding="utf-8") as log:
    log.write(problem + "\n" if problem else "accepted\n")
if problem:
    print(problem, file=sys.stderr)
    sys.exit(1)
open(snakemake.output[0], "w").close()
