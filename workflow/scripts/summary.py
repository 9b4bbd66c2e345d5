"""The summary rule: what every recording gave and, with reports, what the
data-quality reports flagged; also on standard error."""

import sys

import training_set

params = snakemake.params
with open(snakemake.log[0], "w", encoding="utf-8") as log:
    def show(text):
        log.write(text)
        print(text, end="", file=sys.stderr)

    training_set.write_summary(params.out, params.names, params.raw_paths, params.strict,
                               reports=params.reports, show=show,
                               exclude_label_flags=params.exclude_label_flags)
