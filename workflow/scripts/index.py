"""The index rule: the index of every recording (each imaged successfully;
with exclude_label_flags, each whose report gave no label flag)."""

import sys

import training_set

error = training_set.index(snakemake.params.out, snakemake.params.names, snakemake.params.raw_paths,
                           snakemake.params.exclude_label_flags)
with open(snakemake.log[0], "w", encoding="utf-8") as log:
    log.write(f"No index written: {error}\n" if error else "indexed\n")
if error:
    print(f"No index written: {error}", file=sys.stderr)
    sys.exit(1)
