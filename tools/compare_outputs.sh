#!/usr/bin/env bash
# Runs the programs of two builds on the same inputs and compares what they
# write byte for byte: the simulator's example recording and its output, and
# echo_imager's output, exit status and dataset/ with and without the
# preview (the preview's video under a virtual display when xvfb-run is
# installed), with the hands drawn (-a), both band-pass filters, the geometry
# file, a grid deeper than the frames reach, a hand file shorter than the
# recording, and refused command lines. Prints one line per comparison; fails when any differs.
# Usage: tools/compare_outputs.sh OLD_BUILD NEW_BUILD [frames, default 40]
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
if [ $# -lt 2 ]; then
    echo "Usage: $0 OLD_BUILD NEW_BUILD [frames]"
    exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
frames=${3:-40}
for build in "$old" "$new"; do
    for program in echo_imager array_simulator; do
        [ -x "$build/$program" ] || { echo "no $build/$program"; exit 2; }
    done
done
grid=$source_dir/config/grid_default.txt
geometry=$source_dir/config/array_geometry.csv

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
differences=0

same() {  # label path-in-old path-in-new
    local label=$1 a=$2 b=$3 result=identical
    if [ -d "$a" ] || [ -d "$b" ]; then
        diff -rq "$a" "$b" > /dev/null || result=DIFFERENT
    else
        cmp -s "$a" "$b" || result=DIFFERENT
    fi
    [ "$result" = identical ] || differences=$((differences + 1))
    printf '%-44s %s\n' "$label" "$result"
}

# Runs the same command in both builds, each in its own folder with the
# recording, and compares stdout, stderr, the exit status and the outputs.
# The program runs as ./<program> in both, since it prints its own name.
run_both() {  # label program arguments...
    local label=$1 program=$2
    shift 2
    for side in old new; do
        local build=$old
        [ "$side" = new ] && build=$new
        rm -rf "$work/$side/$label" && mkdir -p "$work/$side/$label"
        (cd "$work/$side/$label" &&
         ln -s "$work/recording/hands_data.raw" "$work/recording/hands_leap.txt" "$build/$program" . &&
         status=0 && "${launcher[@]}" "./$program" "$@" > stdout 2> stderr || status=$?
         echo "$status" > status)
        rm -f "$work/$side/$label/"{hands_data.raw,hands_leap.txt,"$program"}
    done
    for file in stdout stderr status dataset "${outputs[@]}"; do
        [ -e "$work/old/$label/$file" ] || [ -e "$work/new/$label/$file" ] || continue
        same "$label: $file" "$work/old/$label/$file" "$work/new/$label/$file"
    done
}

# The example recording, from each build's simulator.
for side in old new; do
    build=$old
    [ "$side" = new ] && build=$new
    mkdir -p "$work/sim-$side"
    (cd "$work/sim-$side" && "$build/array_simulator" -o hands -f "$frames" > stdout)
done
for file in stdout hands_data.raw hands_leap.txt; do
    same "array_simulator -f $frames: $file" "$work/sim-old/$file" "$work/sim-new/$file"
done
mv "$work/sim-old" "$work/recording"

# A grid deeper than the frames reach (the depth cut), and a hand file that
# ends before the recording does.
deep_grid=$work/grid_deep.txt
sed 's/^600 /3000 /' "$grid" > "$deep_grid"
ln -s hands_data.raw "$work/recording/short_data.raw"
head -n 7 "$work/recording/hands_leap.txt" > "$work/recording/short_leap.txt"

launcher=()
outputs=()
run_both "no preview, 4 workers" echo_imager -i hands -g "$grid" -t 4 -v 0
run_both "no preview, deep grid, 2 workers" echo_imager -i hands -g "$deep_grid" -t 2 -v 0
run_both "no preview, short hand file, 3 workers" echo_imager -i "$work/recording/short" -g "$grid" -t 3 -v 0
run_both "no preview, 1 worker, -b" echo_imager -i hands -g "$grid" -t 1 -v 0 -b
run_both "no preview, geometry file" echo_imager -i hands -g "$grid" -t 2 -v 0 -m "$geometry"
run_both "refused: no grid file" echo_imager -i hands -g missing.txt -t 2 -v 0
run_both "refused: unknown option" echo_imager -i hands -x
run_both "help" echo_imager -h
if command -v xvfb-run > /dev/null; then
    launcher=(xvfb-run -a)
    outputs=(preview.avi)
    run_both "preview and video" echo_imager -i hands -g "$grid" -t 4 -v 1 -o preview.avi
    run_both "preview with hands (-a), 2 workers" echo_imager -i hands -g "$grid" -t 2 -v 1 -a -o preview.avi
    run_both "-a, short hand file, 3 workers" echo_imager -i "$work/recording/short" -g "$grid" -t 3 -v 1 -a \
        -o preview.avi
    run_both "-a, deep grid" echo_imager -i hands -g "$deep_grid" -t 1 -v 1 -a -o preview.avi
else
    echo "xvfb-run not installed: the preview and its video are not compared"
fi

if [ "$differences" -gt 0 ]; then
    echo "$differences output(s) differ"
    exit 1
fi
echo "all outputs identical"
