#!/usr/bin/env bash
# Checks that echo_imager's stages depend one way only: a file of src/<stage>/
# includes headers of its own stage and of the stages below it, named by
# their stage ("grid/point_grid.h", also within one stage), and the numeric
# stages include no HighGUI, videoio or viz header. Prints every offending
# line and fails when there is one.
# Usage: tools/check_stage_includes.sh [source folder, default src]
set -euo pipefail
cd "$(dirname "$0")/.."
src=${1:-src}

# Lowest first; display is the module the run opens for its windows.
stages=(base signal beamform grid preview export scene run display)
numeric_stages=(base signal beamform grid)

rank() {  # stage -> position in stages, or nothing
    local i
    for i in "${!stages[@]}"; do [ "${stages[$i]}" = "$1" ] && echo "$i"; done
    return 0
}

faults=0
fault() {
    echo "$1"
    faults=$((faults + 1))
}

for folder in "$src"/*/; do
    stage=$(basename "$folder")
    [ -n "$(rank "$stage")" ] || fault "$folder: not a stage (stages: ${stages[*]})"
done

for stage in "${stages[@]}"; do
    own=$(rank "$stage")
    numeric=0
    for n in "${numeric_stages[@]}"; do [ "$n" = "$stage" ] && numeric=1; done
    for file in "$src/$stage"/*.h "$src/$stage"/*.cpp; do
        [ -e "$file" ] || continue
        while IFS=: read -r line text; do
            header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$text")
            if [[ "$header" == */* ]]; then
                dependency=$(rank "${header%%/*}")
                if [ -n "$dependency" ] && [ "$dependency" -gt "$own" ]; then
                    fault "$file:$line: $stage includes $header of a higher stage"
                fi
            elif compgen -G "$src/*/$header" > /dev/null; then
                fault "$file:$line: include \"$header\" without its stage"
            fi
        done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
        if [ "$numeric" -eq 1 ]; then
            while IFS=: read -r line text; do
                fault "$file:$line: the numeric stage $stage includes $(grep -oE '<[^>]+>' <<<"$text")"
            done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<opencv2/(highgui|videoio|viz)' "$file" || true)
        fi
    done
done

if [ "$faults" -gt 0 ]; then
    echo "stage includes: $faults fault(s); stages from lowest: ${stages[*]}"
    exit 1
fi
