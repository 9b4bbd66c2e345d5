#!/usr/bin/env bash
# Times echo_imager -v 0 on the example recording with 1, 2, 4, 8 and all
# workers, worker n on core n - 1 (taskset), and reports frames per second and
# peak memory of the whole run (set-up, conditioning, beamforming, export),
# after the time of a run of the same recording without frames (the
# program's start and set-up, which every run pays once).
# Every run's dataset/ is compared with the first one's: the results must not
# depend on the number of workers. With a second build folder (for example one
# of an older commit) its imager runs the same recording in the same way, and
# its datasets are compared too.
# Usage: bench/whole_run.sh [build dir] [frames] [baseline build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$(realpath -m "${1:-build-release}")
frames=${2:-480}
baseline=${3:+$(realpath -m "$3")}

if [ ! -x "$build/echo_imager" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
cmake --build "$build" -j "$(nproc)" --target echo_imager array_simulator > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/array_simulator" -o bench -f "$frames" > /dev/null
# A recording without frames: the program's start and set-up alone.
"$build/array_simulator" -o empty -f 0 > /dev/null

all=$(nproc)
printf 'CPU: %s, %s cores\n' "$(lscpu | sed -n 's/^Model name: *//p')" "$all"
run() {  # label imager workers
    local label=$1 imager=$2 workers=$3
    rm -rf run && mkdir run && cd run
    /usr/bin/time -f '%e %M' -o ../time.txt taskset -c "0-$((workers - 1))" \
        "$imager" -i ../bench -g "$source_dir/config/grid_default.txt" -t "$workers" -v 0 > /dev/null
    cd ..
    local same=reference
    if [ -d reference ]; then
        same=$(diff -rq reference run/dataset > /dev/null && echo identical || echo DIFFERENT)
    else
        mv run/dataset reference
    fi
    read -r seconds kib < time.txt
    awk -v b="$label" -v w="$workers" -v s="$seconds" -v k="$kib" -v f="$frames" -v d="$same" \
        'BEGIN { printf "%-10s %-8s %10.2f %12.1f %16.1f  %s\n", b, w, s, f / s, k / 1024, d }'
}
mkdir start && (cd start && /usr/bin/time -f '%e' -o ../start.txt "$build/echo_imager" -i ../empty -g "$source_dir/config/grid_default.txt" -t 1 -v 0 > /dev/null)
printf 'start-up and set-up, one worker: %s s\n' "$(cat start.txt)"
printf '%-10s %-8s %10s %12s %16s  %s\n' build workers seconds frames/s "peak RSS (MiB)" dataset
for workers in 1 2 4 8 "$all"; do
    [ "$workers" -le "$all" ] || continue
    run current "$build/echo_imager" "$workers"
    if [ -n "$baseline" ]; then run baseline "$baseline/echo_imager" "$workers"; fi
done
