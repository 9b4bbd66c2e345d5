#!/usr/bin/env bash
# The multicast receiver on loopback, inside a private network namespace:
# its CPU at the array's rate (93 frames/s of 206,800 bytes), and the highest
# rate of a ladder it takes for 10 s with no frame lost, for datagrams of
# about 1 kB and 8 kB. Needs root (unshare -n) or user namespaces (unshare -rn).
# Usage: bench/receiver_bench.sh [build dir] [seconds per step]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
seconds=${2:-10}

if [ ! -x "$build/bench/receiver_rate" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
cmake --build "$build" -j 4 --target receiver_rate > /dev/null

unshare_cmd="unshare -n"
[ "$(id -u)" -ne 0 ] && unshare_cmd="unshare -rn"
$unshare_cmd env RATE="$PWD/$build/bench/receiver_rate" SECONDS_PER_STEP="$seconds" bash -c '
set -u
ip link set lo up && ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo || exit 1
echo "CPU: $(grep -m1 "model name" /proc/cpuinfo | cut -d: -f2 | sed "s/^ //"), $(nproc) cores; load: $(cut -d" " -f1-3 /proc/loadavg)"
for payload in 1024 8192; do
    "$RATE" -j 4 -b $payload -R 93 -t "$SECONDS_PER_STEP" 2>&1 | grep payload
    best=none
    for rate in 930 1100 1300 1500 2000 2500 3000 4000 6000 8000 12000; do
        line=$("$RATE" -j 4 -b $payload -R $rate -t "$SECONDS_PER_STEP" 2>&1 | grep payload) || true
        echo "$line"
        case "$line" in *" lost     0 "*) best=$rate ;; *) break ;; esac
        # a sender that cannot reach the rate ends the ladder too
        reached=$(echo "$line" | sed -n "s/.*(\([0-9]*\) frames\/s reached).*/\1/p")
        [ -n "$reached" ] && [ "$reached" -lt $((rate * 98 / 100)) ] && { echo "(senders reached only $reached frames/s)"; break; }
    done
    echo "highest rate without loss, $payload-byte payloads: $best frames/s"
done
'
