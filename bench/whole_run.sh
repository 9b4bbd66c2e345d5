#!/usr/bin/env bash
# Times echo_imager on the example recording with 1, 2 and all workers and
# reports frames per second and peak memory. Usage: bench/whole_run.sh [build dir] [frames]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
frames=${2:-40}

if [ ! -x "$build/echo_imager" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
cmake --build "$build" -j "$(nproc)" --target echo_imager array_simulator > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$OLDPWD/$build/array_simulator" -o bench -f "$frames" > /dev/null

printf '%-8s %10s %12s %16s\n' workers seconds frames/s "peak RSS (MiB)"
for workers in 1 2 "$(nproc)"; do
    /usr/bin/time -f '%e %M' -o time.txt \
        "$OLDPWD/$build/echo_imager" -i bench -g "$OLDPWD/config/grid_default.txt" -t "$workers" > /dev/null
    read -r seconds kib < time.txt
    awk -v w="$workers" -v s="$seconds" -v k="$kib" -v f="$frames" \
        'BEGIN { printf "%-8s %10.2f %12.1f %16.1f\n", w, s, f / s, k / 1024 }'
done
