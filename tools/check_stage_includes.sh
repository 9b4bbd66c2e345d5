#!/usr/bin/env bash
# Checks that echo_imager's stages depend one way only: a file of src/<stage>/
# includes headers of its own stage and of the stages below it, named by
# their stage ("grid/point_grid.h", also within one stage), and the numeric
# stages include no HighGUI, videoio or viz header. Prints every offending
# line and fails when there is one. One awk pass reads every file.
# Usage: tools/check_stage_includes.sh [source folder, default src]
set -euo pipefail
cd "$(dirname "$0")/.."
src=${1:-src}

# Lowest first; display is the module the run opens for its windows.
stages=(base signal beamform grid preview export scene run display)
numeric_stages=(base signal beamform grid)

folder_faults=0
for folder in "$src"/*/; do
    stage=$(basename "$folder")
    case " ${stages[*]} " in
        *" $stage "*) ;;
        *) echo "$folder: not a stage (stages: ${stages[*]})"; folder_faults=$((folder_faults + 1)) ;;
    esac
done

# The files of the stages, in stage order; and every file name below src/*/,
# which an include without its stage may mean.
files=()
for stage in "${stages[@]}"; do
    for file in "$src/$stage"/*.h "$src/$stage"/*.cpp; do
        [ -e "$file" ] && files+=("$file")
    done
done
names=()
for file in "$src"/*/*; do
    [ -e "$file" ] && names+=("${file##*/}")
done

status=0
awk -v stages="${stages[*]}" -v numeric_stages="${numeric_stages[*]}" -v names="${names[*]}" \
    -v folder_faults="$folder_faults" '
function flush_numeric() {
    if (pending != "") printf "%s", pending
    pending = ""
}
BEGIN {
    n = split(stages, list, " ")
    for (i = 1; i <= n; ++i) rank[list[i]] = i
    n = split(numeric_stages, list, " ")
    for (i = 1; i <= n; ++i) numeric[list[i]] = 1
    n = split(names, list, " ")
    for (i = 1; i <= n; ++i) known[list[i]] = 1
    faults = folder_faults
}
FNR == 1 {
    flush_numeric()
    stage = FILENAME
    sub(/\/[^\/]*$/, "", stage)
    sub(/.*\//, "", stage)
}
/^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"/ {
    header = $0
    sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*"/, "", header)
    sub(/".*/, "", header)
    if (index(header, "/")) {
        dependency = substr(header, 1, index(header, "/") - 1)
        if ((dependency in rank) && rank[dependency] > rank[stage]) {
            print FILENAME ":" FNR ": " stage " includes " header " of a higher stage"
            ++faults
        }
    } else if (header in known) {
        print FILENAME ":" FNR ": include \"" header "\" without its stage"
        ++faults
    }
}
(stage in numeric) && /^[[:space:]]*#[[:space:]]*include[[:space:]]*<opencv2\/(highgui|videoio|viz)/ {
    match($0, /<[^>]+>/)
    pending = pending FILENAME ":" FNR ": the numeric stage " stage " includes " substr($0, RSTART, RLENGTH) "\n"
    ++faults
}
END {
    flush_numeric()
    if (faults > 0) {
        print "stage includes: " faults " fault(s); stages from lowest: " stages
        exit 1
    }
}' "${files[@]}" /dev/null || status=$?  # /dev/null: awk never waits on standard input
exit "$status"
