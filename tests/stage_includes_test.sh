#!/usr/bin/env bash
# tools/check_stage_includes.sh passes on the tree and fails on a copy of it
# with one planted fault of each kind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=$root/tools/check_stage_includes.sh
"$check" "$root/src" || { echo "FAIL: the tree's stage includes"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
expect_fault() {  # label file line pattern
    local label=$1 file=$2 line=$3 pattern=$4
    rm -rf "$scratch/src" && cp -r "$root/src" "$scratch/src"
    printf '%s\n' "$line" >> "$scratch/src/$file"
    local output where
    where="$scratch/src/$file:$(wc -l < "$scratch/src/$file"): "  # the planted line, the file's last
    if output=$("$check" "$scratch/src"); then
        echo "FAIL: $label passes"; status=1
    elif ! grep -qF -- "$where" <<<"$output" || ! grep -q -- "$pattern" <<<"$output"; then
        echo "FAIL: $label: not reported at $where as \"$pattern\": $output"; status=1
    fi
}
expect_fault "signal including grid" signal/decimate.h '#include "grid/point_grid.h"' "of a higher stage"
expect_fault "grid including run" grid/point_grid.cpp '#include "run/frame_loop.h"' "of a higher stage"
expect_fault "include without its stage" grid/point_grid.cpp '#include "delay_table.h"' "without its stage"
expect_fault "viz in the beamformer" beamform/exact_logf.cpp '#include <opencv2/viz.hpp>' "numeric stage"
expect_fault "HighGUI in the grid" grid/point_grid.h '#include <opencv2/highgui.hpp>' "numeric stage"
rm -rf "$scratch/src" && cp -r "$root/src" "$scratch/src" && mkdir "$scratch/src/misc"
if "$check" "$scratch/src" > /dev/null; then echo "FAIL: a folder outside the stage order passes"; status=1; fi
exit $status
