#!/usr/bin/env bash
# Trains the baseline hand detector on varied simulated recordings (array_simulator
# -V: classes in runs, a single hand on its own side but across the midline in about
# a tenth of its frames, each recording its own noise, gain and speaker level; noise
# -n 0.02, 0.04 and 0.06 in turn, each times 0.5 to 2)
# imaged on the default grid into log8 dataset files, and evaluates it, beside the
# strongest-echo rule, on held-out recordings whose motion seeds are never trained on:
#   heldout_n0.02  varied recordings at the example's noise (-n 0.02, times 0.5 to 2)
#   heldout_n0.04  varied recordings at twice it (-n 0.04, times 0.5 to 2)
#   heldout_n0.06  varied recordings at three times it (-n 0.06, times 0.5 to 2)
#   heldout_n0.12  varied recordings at six times it, beyond the training's noise
#   heldout_old    the old -M recordings (classes cycling, left hand at -x), -n 0.02
#   heldout_fixed_n0.02, _n0.04, _n0.06  the motions, gains and speaker levels of
#                  the first three sets with the noise kept at -n (-N)
# Recordings are simulated and imaged THREADS at a time, each imager on one core.
# Usage: bench/baseline_model.sh [build dir] [training recordings] [frames each]
#                                [epochs] [threads] [out dir] [runs]
# runs 2 trains twice with the same seed and says whether the metrics agree.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$(realpath -m "${1:-build}")
recordings=${2:-120}
frames=${3:-96}
epochs=${4:-8}
threads=${5:-4}
out=$(realpath -m "${6:-baseline_bench}")
runs=${7:-1}
held_out=12       # recordings per held-out set
held_out_frames=64

# Torch's OpenMP threads sleep instead of spinning while they wait: on a shared
# machine spinning threads slow each other down many times over.
export OMP_WAIT_POLICY=PASSIVE
cmake --build "$build" -j 4 --target echo_imager array_simulator > /dev/null
mkdir -p "$out"
cd "$out"

# image NAME SIMULATOR-OPTIONS...: simulates and images one recording into
# NAME/dataset.h5 in the background, at most $threads at a time.
image() {
    local name=$1
    shift
    [ -f "$name/imager.log" ] && return 0  # written once the file is whole
    while [ "$(jobs -rp | wc -l)" -ge "$threads" ]; do wait -n; done
    rm -rf "$name"
    mkdir -p "$name"
    (cd "$name" && "$build/array_simulator" -o rec "$@" > simulator.log &&
     "$build/echo_imager" -i rec -g "$source_dir/config/grid_default.txt" -t 1 \
         --dataset-format h5 --dataset-dtype log8 > imager.log.part &&
     rm rec_data.raw && mv imager.log.part imager.log) &
}

noises=(0.02 0.04 0.06)
training=()
for seed in $(seq 1 "$recordings"); do
    noise=${noises[$(( (seed - 1) % 3 ))]}
    image "train/varied_$seed" -f "$frames" -r "$seed" -M "$seed" -V -n "$noise"
    training+=("train/varied_$seed/dataset.h5")
done
for k in $(seq 1 "$held_out"); do
    image "heldout_n0.02/varied_$((1000 + k))" -f "$held_out_frames" -r "$((1000 + k))" -M "$((1000 + k))" -V -n 0.02
    image "heldout_n0.06/varied_$((2000 + k))" -f "$held_out_frames" -r "$((2000 + k))" -M "$((2000 + k))" -V -n 0.06
    image "heldout_n0.04/varied_$((4000 + k))" -f "$held_out_frames" -r "$((4000 + k))" -M "$((4000 + k))" -V -n 0.04
    image "heldout_n0.12/varied_$((5000 + k))" -f "$held_out_frames" -r "$((5000 + k))" -M "$((5000 + k))" -V -n 0.12
    image "heldout_old/walk_$((3000 + k))" -f "$held_out_frames" -r "$((3000 + k))" -M "$((3000 + k))" -n 0.02
    for seeds_noise in "1000 0.02" "4000 0.04" "2000 0.06"; do
        read -r seeds noise <<< "$seeds_noise"
        image "heldout_fixed_n$noise/varied_$((seeds + k))" -f "$held_out_frames" -r "$((seeds + k))" \
            -M "$((seeds + k))" -V -N -n "$noise"
    done
done
wait
for file in train/*/dataset.h5 heldout_*/*/dataset.h5; do
    [ -f "$(dirname "$file")/imager.log" ] || { echo "$file: imaging did not finish" >&2; exit 1; }
done

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p'), torch threads $threads, load $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq 1 "$runs"); do
    PYTHONPATH="$source_dir/python" /usr/bin/python3 -m echo_dataset.train "${training[@]}" --out "run$run" \
        --epochs "$epochs" --threads "$threads" --val-fraction 0.1 | tee "run$run.log"
done
if [ "$runs" -ge 2 ]; then
    /usr/bin/python3 - run1/metrics.json run2/metrics.json <<'PY'
import json, sys
first, second = (json.load(open(path)) for path in sys.argv[1:])
for metrics in (first, second):
    for entry in metrics["history"]:
        del entry["seconds"], entry["training_ms_per_frame"]
print("same metrics in both runs" if first == second else "the two runs' metrics differ")
PY
fi
for set in heldout_n0.02 heldout_n0.04 heldout_n0.06 heldout_n0.12 heldout_old \
           heldout_fixed_n0.02 heldout_fixed_n0.04 heldout_fixed_n0.06; do
    echo "== $set (load $(cut -d' ' -f1-3 /proc/loadavg))"
    PYTHONPATH="$source_dir/python" /usr/bin/python3 -m echo_dataset.evaluate run1/model.pt "$set"/*/dataset.h5 \
        --threads "$threads" | tee "evaluate_$set.txt"
done
