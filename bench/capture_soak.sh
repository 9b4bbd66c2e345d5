#!/usr/bin/env bash
# Soak test of tandem_recorder with the faults a lab has, in a private network
# and mount namespace (root, or user namespaces):
#   the simulator plays the array at its chirp rate, every frame stamped with
#   its number and send time, 0.1 % of datagrams lost, 0.1 % repeated and
#   0.1 % reordered; a second simulator serves hand tracking (frame ids from
#   the clock) and is killed (SIGKILL) and restarted every 60 s, down for 2 s,
#   every other time with the reader stalled across the outage's end;
#   the recorder (-l, two cores) is stopped (SIGSTOP) for 200 ms every 90 s;
#   two busy loops take its cores for 10 s every 120 s; the data file is a
#   FIFO read by capture_soak_check, which verifies every frame as it comes,
#   and whose reader stalls for 1 s every 100 s (a slow disk).
# Then a short capture into a small tmpfs ended by Ctrl-C under traffic (the
# stop and the header), and one that fills a tmpfs (disk full).
# Prints the tables; status 0 when the accounting, the labels and the stops
# hold, 1 when not, 77 when no namespace can be made.
# Usage: bench/capture_soak.sh [minutes] [build dir]
#   minutes < 5 compresses the schedule so that every fault happens at least once.
set -euo pipefail
minutes=${1:-20}
build=$(realpath -m "${2:-build}")
cd "$(dirname "$0")/.."
for program in tandem_recorder array_simulator capture_soak_check; do
    [ -x "$build/$program" ] || { echo "capture_soak: $build/$program is missing; build first" >&2; exit 1; }
done

unshare_cmd="unshare -n -m --propagation private"
[ "$(id -u)" -ne 0 ] && unshare_cmd="unshare -r -n -m --propagation private"
if ! $unshare_cmd sh -c 'ip link set lo up && ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo &&
                         mount -t tmpfs -o size=1m none /mnt' > /dev/null 2>&1; then
    echo "capture_soak: skipped: no private network and mount namespace here (needs root or user namespaces, iproute2)"
    exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/capture_soak.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
status=0
$unshare_cmd env BUILD="$build" SCRATCH="$scratch" MINUTES="$minutes" bash "$PWD/bench/capture_soak_run.sh" || status=$?
exit $status
