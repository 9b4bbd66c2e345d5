#!/bin/sh
# The live view beside a recording: in a private network namespace the
# simulator plays the array at its chirp rate, tandem_recorder records, and
# echo_imager --live images with 1, 2 and 4 workers: headless (-v 0), or
# with a verbosity of 1 or 2 its window or scene on a virtual display
# (xvfb-run), with any further echo_imager options (e.g. -e). Both programs
# share the same cores (default 0,1: taskset). Prints per worker count the
# viewer's latency from a frame's last datagram to its image (median, 99th
# percentile), the frames imaged and skipped per second, and what the
# recorder lost.
# Usage: bench/live_view_bench.sh [build dir] [seconds per run] [cores] [verbosity] [options...]
set -eu
build=$(cd "${1:-build}" && pwd)
seconds=${2:-20}
cores=${3:-0,1}
verbosity=${4:-0}
[ $# -gt 4 ] && shift 4 || set --
options="$*"
display=true
[ "$verbosity" = 0 ] || display="Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp > xvfb.num 2> xvfb.err & X=\$!
        until [ -s xvfb.num ]; do sleep 0.1; done; export DISPLAY=:\$(cat xvfb.num)"
grid=$(cd "$(dirname "$0")/.." && pwd)/config/grid_default.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare=$( [ "$(id -u)" = 0 ] && echo "unshare -n" || echo "unshare -rn")
frames=$(awk -v s="$seconds" 'BEGIN { printf "%d", s * 4800000 / 51700 }')

echo "cores $cores, -v $verbosity $options, $seconds s per run, $(nproc) processors, load:$(uptime | sed 's/.*load average//')"
for workers in 1 2 4; do
    cd "$work" && rm -rf run && mkdir run && cd run
    $unshare sh -c "
        ip link set lo up && ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo || exit 97
        '$build/array_simulator' -g 239.0.0.1 -f 16 -k 0 > sim.out 2>&1 & S=\$!
        until grep -q sending sim.out; do sleep 0.1; done
        X=
        $display
        taskset -c $cores '$build/echo_imager' --live -g '$grid' -t $workers -v $verbosity $options > live.out 2>&1 & V=\$!
        sleep $( [ "$verbosity" = 0 ] && echo 1 || echo 3 )
        taskset -c $cores '$build/tandem_recorder' -c $frames -o rec > rec.out 2>&1
        kill -INT \$V; wait \$V; kill \$S; wait \$S 2>/dev/null
        [ -z \"\$X\" ] || { kill \$X; wait \$X 2>/dev/null; }; true"
    latency=$(grep -o 'median .*' live.out | tr -d '\r')
    rate=$(grep -o '([0-9.]* and [0-9.]* frames/s over [0-9.]* s)' live.out)
    lost=$(grep -o 'Totals: .*' rec.out | sed 's/ datagrams_before_first.*//' | tr -d '\r')
    echo "workers $workers: latency $latency; imaged and skipped $rate; recorder $lost"
done
echo "load after:$(uptime | sed 's/.*load average//')"
