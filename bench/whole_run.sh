#!/usr/bin/env bash
# Times echo_imager -v 0 on the example recording with 1, 2, 4, 8 and all
# workers, worker n on core n - 1 (taskset), and reports for each: frames per
# second of the whole run (start, set-up, conditioning, beamforming, export),
# the scaling efficiency against one worker (frames/s / (workers x frames/s
# of one worker)), peak memory, the time per frame per worker (workers x
# seconds / frames) and the processor time per frame (user + system), after
# the time of a run of the same recording without frames (the program's start
# and set-up, which every run pays once). The machine's load average is
# printed with every row: other processes on these cores slow the runs.
# Every run's dataset/ is compared with the first one's: the results must not
# depend on the number of workers. With a second build folder (for example one
# of an older commit) its imager runs the same recording in the same way,
# interleaved, and its datasets are compared too.
# With REPEAT=r every configuration runs r times (interleaved); frames/s is
# then the best and the median, the other columns those of the best run.
# With WORKERS="1 2" only those worker counts run (default 1 2 4 8 and all;
# one worker's run is the efficiency's reference, so keep 1 in the list).
# Usage: [REPEAT=r] [WORKERS="n ..."] bench/whole_run.sh [build dir] [frames] [baseline build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$(realpath -m "${1:-build-release}")
frames=${2:-480}
baseline=${3:+$(realpath -m "$3")}
repeat=${REPEAT:-1}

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
printf 'CPU: %s (family %s, model %s), %s cores\n' "$(lscpu | sed -n 's/^Model name: *//p')" \
    "$(lscpu | sed -n 's/^CPU family: *//p')" "$(lscpu | sed -n 's/^Model: *//p')" "$all"
load() { cut -d' ' -f1 /proc/loadavg; }

# One run: appends "seconds kib user system" to results/<label>_<workers>.
run() {  # label imager workers
    local label=$1 imager=$2 workers=$3
    rm -rf run && mkdir run && cd run
    /usr/bin/time -f '%e %M %U %S' -o ../time.txt taskset -c "0-$((workers - 1))" \
        "$imager" -i ../bench -g "$source_dir/config/grid_default.txt" -t "$workers" -v 0 > /dev/null
    cd ..
    if [ -d reference ]; then
        diff -rq reference run/dataset > /dev/null || echo "$label $workers" >> different.txt
    else
        mv run/dataset reference
    fi
    cat time.txt >> "results/${label}_$workers"
}
mkdir results
start_up() {  # imager workers
    (cd start && /usr/bin/time -f '%e' -a -o ../start.txt "$1" -i ../empty -g "$source_dir/config/grid_default.txt" \
        -t "$2" -v 0 > /dev/null)
}
mkdir start
for r in $(seq "$repeat"); do start_up "$build/echo_imager" 1; start_up "$build/echo_imager" "$all"; done
printf 'start-up and set-up (no frames), one worker and %s, best of %s: %s s, %s s (load %s)\n' "$all" "$repeat" \
    "$(awk 'NR % 2 == 1' start.txt | sort -n | head -1)" "$(awk 'NR % 2 == 0' start.txt | sort -n | head -1)" "$(load)"

counts=()
for workers in ${WORKERS:-1 2 4 8 $all}; do
    [ "$workers" -le "$all" ] && counts+=("$workers")
done
labels=(current)
[ -n "$baseline" ] && labels+=(baseline)
for r in $(seq "$repeat"); do
    for workers in "${counts[@]}"; do
        run current "$build/echo_imager" "$workers"
        if [ -n "$baseline" ]; then run baseline "$baseline/echo_imager" "$workers"; fi
        echo "$(load)" >> "results/load_$workers"
    done
done

printf '%-9s %-7s %9s %15s %10s %9s %18s %14s %6s\n' build workers seconds "frames/s best/med" efficiency "RSS MiB" \
    "ms/frame/worker" "CPU ms/frame" load
for workers in "${counts[@]}"; do
    for label in "${labels[@]}"; do
        one=$(sort -n "results/${label}_1" | head -1 | cut -d' ' -f1)
        sort -n "results/${label}_$workers" | awk -v b="$label" -v w="$workers" -v f="$frames" -v one="$one" \
            -v l="$(sort -n "results/load_$workers" | tail -1)" '
            { s[NR] = $1; k[NR] = $2; u[NR] = $3 + $4 }
            END {
                m = (NR % 2 == 1) ? s[(NR + 1) / 2] : (s[NR / 2] + s[NR / 2 + 1]) / 2
                printf "%-9s %-7s %9.2f %7.1f / %5.1f %9.0f%% %9.1f %18.1f %14.1f %6s\n", b, w, s[1], f / s[1], f / m,
                       100 * one / (w * s[1]), k[1] / 1024, 1000 * w * s[1] / f, 1000 * u[1] / f, l
            }'
    done
done
if [ -f different.txt ]; then
    echo "DATASETS DIFFERENT from the first run's:"; cat different.txt; exit 1
fi
echo "every dataset identical to the first run's"
