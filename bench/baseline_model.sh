#!/usr/bin/env bash
# Trains the baseline hand detector on simulated recordings (moving hands, the
# four classes cycling, the example's noise; each recording its own noise seed)
# imaged on the default grid, holding out whole recordings, and reports the
# validation accuracy, the palm error and the training time per epoch and per
# frame. Twice with the same seed: the metrics must be the same.
# Usage: bench/baseline_model.sh [build dir] [recordings] [frames each] [epochs] [threads] [out dir]
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$(realpath -m "${1:-build}")
recordings=${2:-8}
frames=${3:-96}
epochs=${4:-20}
threads=${5:-8}
out=$(realpath -m "${6:-baseline_bench}")

cmake --build "$build" -j 8 --target echo_imager array_simulator > /dev/null
mkdir -p "$out"
cd "$out"
datasets=()
for seed in $(seq 1 "$recordings"); do
    name=hands_$seed
    if [ ! -f "$name/dataset/data_info.txt" ]; then
        mkdir -p "$name"
        (cd "$name" && "$build/array_simulator" -o "$name" -f "$frames" -r "$seed" > /dev/null &&
         "$build/echo_imager" -i "$name" -g "$source_dir/config/grid_default.txt" -t "$threads" > imager.log &&
         rm "${name}_data.raw")
    fi
    datasets+=("$name/dataset")
done

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p'), torch threads $threads, load $(cut -d' ' -f1-3 /proc/loadavg)"
for run in 1 2; do
    PYTHONPATH="$source_dir/python" /usr/bin/python3 -m echo_dataset.train "${datasets[@]}" --out "run$run" \
        --epochs "$epochs" --threads "$threads" | tee "run$run.log"
done
/usr/bin/python3 - run1/metrics.json run2/metrics.json <<'PY'
import json, sys
first, second = (json.load(open(path)) for path in sys.argv[1:])
for metrics in (first, second):
    for entry in metrics["history"]:
        del entry["seconds"], entry["training_ms_per_frame"]
print("same metrics in both runs" if first == second else "the two runs' metrics differ")
PY
