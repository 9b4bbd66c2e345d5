#!/usr/bin/env bash
# The dataset file (--dataset-format h5) of each dtype against the dataset
# folder: bytes per frame, the whole run's frames/s on two cores (taskset -c
# 0,1, -t 2, -v 0; REPEAT runs of each, interleaved; the best and the median)
# and the loader's samples/s with 0, 2 and 4 workers (bench/dataset_loader.py,
# the volume as stored: linear for the folder, float32 and float16, log for
# log8 and the folder's log files). log8-lz4 and log8-zstd are log8 through
# the Blosc filter (--dataset-filter; hdf5-filter-plugin-blosc-serial). The
# machine's load is printed with the figures: other processes on these cores
# slow the runs. LAYOUTS picks some of the layouts (the folder always runs).
# Usage: [REPEAT=r] [LAYOUTS="log8 log8-lz4"] bench/dataset_file.sh [build dir] [frames] [work dir]
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$(realpath -m "${1:-build}")
frames=${2:-1000}
work=$(realpath -m "${3:-dataset_file_bench}")
repeat=${REPEAT:-3}

cmake --build "$build" -j 6 --target echo_imager array_simulator > /dev/null
mkdir -p "$work"
cd "$work"
# Moving hands, the four classes cycling, the example's noise.
[ -f hands_data.raw ] || "$build/array_simulator" -o hands -f "$frames" -r 1 -M 1 > /dev/null

printf 'CPU: %s (family %s, model %s); load %s\n' "$(lscpu | sed -n 's/^Model name: *//p')" \
    "$(lscpu | sed -n 's/^CPU family: *//p')" "$(lscpu | sed -n 's/^Model: *//p')" "$(cut -d' ' -f1-3 /proc/loadavg)"

read -r -a layouts <<< "folder ${LAYOUTS:-float32 float16 log8 log8-lz4 log8-zstd}"
options() {
    case "$1" in
    folder) echo "" ;;
    log8-*) echo "--dataset-format h5 --dataset-dtype log8 --dataset-filter ${1#log8-}" ;;
    *) echo "--dataset-format h5 --dataset-dtype $1" ;;
    esac
}
for r in $(seq 1 "$repeat"); do
    for layout in "${layouts[@]}"; do
        rm -rf "$layout" && mkdir "$layout"
        # shellcheck disable=SC2046
        (cd "$layout" && /usr/bin/time -f '%e' -o ../time.txt taskset -c 0,1 "$build/echo_imager" -i ../hands \
            -g "$source_dir/config/grid_default.txt" -t 2 -v 0 $(options "$layout") > imager.log)
        cat time.txt >> "seconds_$layout"
    done
done

echo "| layout | bytes per frame | frames/s on 2 cores, best | median |"
echo "|---|---|---|---|"
for layout in "${layouts[@]}"; do
    if [ "$layout" = folder ]; then
        bytes=$(du -sb folder/dataset | cut -f1)
    else
        bytes=$(stat -c %s "$layout/dataset.h5")
    fi
    sort -n "seconds_$layout" | awk -v f="$frames" -v b="$bytes" -v l="$layout" \
        '{ t[NR] = $1 } END { printf "| %s | %.0f | %.1f | %.1f |\n", l, b / f, f / t[1], f / t[int((NR + 1) / 2)] }'
done

loader() { /usr/bin/python3 "$source_dir/bench/dataset_loader.py" "$@"; }
echo
echo "Loader, the volume as stored (load $(cut -d' ' -f1 /proc/loadavg))"
for layout in "${layouts[@]}"; do
    case "$layout" in
    folder) inputs=("folder/dataset --log false" "folder/dataset --log true") ;;
    log8*) inputs=("$layout/dataset.h5 --log true") ;;
    *) inputs=("$layout/dataset.h5 --log false") ;;
    esac
    for input in "${inputs[@]}"; do
        echo "$input"
        # shellcheck disable=SC2086
        loader $input
    done
done
