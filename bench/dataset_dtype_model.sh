#!/usr/bin/env bash
# The baseline hand detector trained on the same recordings imaged into dataset
# folders or into dataset files of a dtype, to compare the dtypes' accuracy and
# palm errors. Trains on simulated recordings (moving hands, the
# four classes cycling, the example's noise; each recording its own noise seed
# and its own hand motion, so the held-out recordings' motions are never trained on)
# imaged on the default grid, holding out whole recordings, and reports the
# validation accuracy, the palm error and the training time per epoch and per
# frame. Twice with the same seed: the metrics must be the same (RUNS=1: once).
# DATASET_DTYPE=float32|float16|log8: the recordings imaged into dataset files
# of that dtype (--dataset-format h5) instead of dataset folders. SEED: train's
# --seed (the held-out recordings, the initial weights, the augmentation and
# the order of the frames; default 1).
# Usage: [RUNS=n] [DATASET_DTYPE=dtype] [SEED=s] bench/dataset_dtype_model.sh [build dir] [recordings] [frames each] [epochs] [threads] [out dir]
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$(realpath -m "${1:-build}")
recordings=${2:-8}
frames=${3:-96}
epochs=${4:-20}
threads=${5:-8}
out=$(realpath -m "${6:-baseline_bench}")

# Torch's OpenMP threads sleep instead of spinning while they wait: on a shared
# machine spinning threads slow each other down many times over.
export OMP_WAIT_POLICY=PASSIVE
cmake --build "$build" -j 4 --target echo_imager array_simulator > /dev/null
mkdir -p "$out"
cd "$out"
datasets=()
dtype=${DATASET_DTYPE:-}
runs=${RUNS:-2}
for seed in $(seq 1 "$recordings"); do
    name=walk_$seed
    dataset=$name/dataset
    format=()
    if [ -n "$dtype" ]; then
        dataset=$name/dataset.h5
        format=(--dataset-format h5 --dataset-dtype "$dtype")
    fi
    if [ ! -e "$dataset" ]; then
        mkdir -p "$name"
        (cd "$name" && "$build/array_simulator" -o "$name" -f "$frames" -r "$seed" -M "$seed" > /dev/null &&
         "$build/echo_imager" -i "$name" -g "$source_dir/config/grid_default.txt" -t "$threads" "${format[@]}" \
             > imager.log && rm "${name}_data.raw")
    fi
    datasets+=("$dataset")
done

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p'), torch threads $threads, load $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq 1 "$runs"); do
    PYTHONPATH="$source_dir/python" /usr/bin/python3 -m echo_dataset.train "${datasets[@]}" --out "run$run" \
        --epochs "$epochs" --threads "$threads" --seed "${SEED:-1}" | tee "run$run.log"
done
[ "$runs" -ge 2 ] || exit 0
/usr/bin/python3 - run1/metrics.json run2/metrics.json <<'PY'
import json, sys
first, second = (json.load(open(path)) for path in sys.argv[1:])
for metrics in (first, second):
    for entry in metrics["history"]:
        del entry["seconds"], entry["training_ms_per_frame"]
print("same metrics in both runs" if first == second else "the two runs' metrics differ")
PY
