"""The index rule: index and summary of every recording (each imaged
successfully), the summary also on standard error."""

import sys

import training_set

with open(snakemake.log[0], "w", encoding="utf-8") as log:
    def show(text):
        log.write(text)
        print(text, end="", file=sys.stderr)

    error = training_set.finish(snakemake.params.out, snakemake.params.names, snakemake.params.raw_paths,
                                snakemake.params.strict, show=show)
if error:
    sys.exit(1)
