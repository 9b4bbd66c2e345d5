#!/usr/bin/env bash
# tandem_recorder held off the processor (SIGSTOP, then SIGCONT) while the
# simulator streams the array's frames (206,800 bytes at 92.8 frames/s) on
# loopback inside a private network namespace: once for 200 ms, once for 1 s.
# Prints the recorder's totals; no frame may be lost (skipped=0 and
# dropped_full=0; only the first frame, whose datagram sized the ring, is
# incomplete). Needs root (unshare -n) or user namespaces (unshare -rn).
# Usage: bench/stall_bench.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

unshare_cmd="unshare -n"
[ "$(id -u)" -ne 0 ] && unshare_cmd="unshare -rn"
$unshare_cmd env BUILD="$build" WORK="$work" bash -c '
set -u
ip link set lo up && ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo || exit 1
cd "$WORK"
echo "CPU: $(grep -m1 "model name" /proc/cpuinfo | cut -d: -f2 | sed "s/^ //"), $(nproc) cores; load: $(cut -d" " -f1-3 /proc/loadavg)"
"$BUILD/tandem_recorder" -c 1000 -o rec >rec.out 2>rec.err & R=$!
sleep 0.5
"$BUILD/array_simulator" -g 239.0.0.1 -f 40 -k 0 >sim.out 2>&1 & S=$!
sleep 3;  kill -STOP $R; sleep 0.2; kill -CONT $R; echo "held 200 ms at 3 s"
sleep 3;  kill -STOP $R; sleep 1;   kill -CONT $R; echo "held 1 s at 6.2 s"
wait $R; status=$?
kill $S; wait $S 2>/dev/null
echo "recorder status $status"
grep -E "^(Finished with|Totals:|[0-9]+ frames dropped)" rec.out
grep -q "skipped=0 dropped_full=0 incomplete=1 " rec.out && echo "no frame lost" || { echo "FRAMES LOST"; exit 3; }
'
