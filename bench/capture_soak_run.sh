#!/usr/bin/env bash
# The body of capture_soak.sh, run inside its private namespace with BUILD,
# SCRATCH and MINUTES set.
set -uo pipefail
ip link set lo up && ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo || exit 1
cd "$SCRATCH" || exit 1
export HAND_TRACKING_SOCKET="$SCRATCH/hand.sock"
cores=$(nproc)
recorder_cpus=0,1
other_cpus=2-$((cores - 1))
[ "$cores" -le 2 ] && other_cpus=0-$((cores - 1))
quota=100000000
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# The first number on the last line of FILE matching TEXT, 0 if none.
figure() { grep -a -- "$2" "$1" 2>/dev/null | tail -n 1 | grep -o '[0-9]\+' | head -n 1 || true; }
num() { local v; v=$(figure "$1" "$2"); echo "${v:-0}"; }
# A figure of the recorder's closing "Totals:" line (name=value), 0 if absent.
total() { local v; v=$(grep -a "^Totals:" "$1" | tail -n 1 | tr ' \r' '\n\n' | sed -n "s/^$2=//p"); echo "${v:-0}"; }
checked() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
# Waits up to SECS seconds for PID to end; status 1 if it still runs.
wait_gone() { local n=0; while kill -0 "$1" 2>/dev/null; do n=$((n + 1)); [ $n -gt $(($2 * 100)) ] && return 1; sleep 0.01; done; }
# Waits up to SECS (default 30) seconds until FILE contains TEXT; status 1 if not.
wait_for() { local n=0; until grep -q -- "$2" "$1" 2>/dev/null; do n=$((n + 1)); [ $n -gt $((${3:-30} * 20)) ] && return 1; sleep 0.05; done; }

total_s=$(awk -v m="$MINUTES" 'BEGIN { printf "%d", m * 60 }')
if [ "$total_s" -lt 300 ]; then
    # Every fault once: tracker at 10 s, SIGSTOP at 20 s, slow disk at 25 s, hog from 30 s.
    track_period=$total_s; track_at=10
    stop_period=$total_s;  stop_at=20
    slow_period=$total_s;  slow_at=25
    hog_period=$total_s;   hog_at=30
else
    track_period=60;  track_at=30
    stop_period=90;   stop_at=45
    slow_period=100;  slow_at=50
    hog_period=120;   hog_at=70
fi
hog_s=10

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p'), family $(lscpu | sed -n 's/^CPU family: *//p') model $(lscpu | sed -n 's/^Model: *//p'), $cores cores; load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Schedule: ${MINUTES} min; tracker killed every ${track_period} s, recorder stopped 200 ms every ${stop_period} s, reader stalled 1 s every ${slow_period} s, cores taken ${hog_s} s every ${hog_period} s"

start_tracker() {
    taskset -c "$other_cpus" "$BUILD/array_simulator" -g 239.0.0.1 -P 6099 -f 4 -w 256 -R 2 -k 0 \
        -L -x tracking-clock -o tracked > "tracker.$1.log" 2>&1 &
    tracker=$!
}

# ---- Phase 1: the soak, into a FIFO ------------------------------------
start_tracker 0
wait_for tracker.0.log "serving hand tracking" || fail "the tracking service did not start"
mkfifo soak_data.raw
taskset -c "$other_cpus" "$BUILD/capture_soak_check" soak_data.raw sent_data.raw soak_leap.txt tracked_leap.txt \
    > check.txt 2> check.err &
checker=$!
# The simulator makes its frames first; the recorder is receiving before the first one goes out.
taskset -c "$recorder_cpus" "$BUILD/tandem_recorder" -c $quota -c $quota -c $quota -c $quota -o soak -l \
    > recorder.log 2>&1 &
recorder=$!
sleep 1.5
taskset -c "$other_cpus" "$BUILD/array_simulator" -g 239.0.0.1 -f 64 -k 0 -o sent \
    -x number -x lose:0.1% -x dup:0.1% -x reorder:0.1% > simulator.log 2>&1 &
simulator=$!
# (slow builds, such as a sanitizer's, take a while to make the frames)
wait_for simulator.log "sending" 300 || fail "the simulator did not start sending"
wait_for recorder.log "Frame completed" || fail "the recorder completed no frame"

clock_ticks=$(getconf CLK_TCK)
cpu_of() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_of() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
cpu_start=$(cpu_of $recorder)
t0=$(now_ms)
: > rss.txt
kills=0 stops=0 stalls=0 hogs=0 overlaps=0
hog_pids=""
hog_end=-1
last_second=-1
while :; do
    t=$(( ($(now_ms) - t0) / 1000 ))
    [ "$t" -ge "$total_s" ] && break
    kill -0 $recorder 2>/dev/null || { fail "the recorder ended during the soak"; break; }
    if [ "$t" -ne "$last_second" ]; then
        last_second=$t
        [ $((t % 10)) -eq 0 ] && echo "$t $(rss_of $recorder)" >> rss.txt
        # No fault in the last 15 s: the stream ends on a live tracker.
        if [ "$t" -lt $((total_s - 15)) ]; then
            if [ $((t % track_period)) -eq "$track_at" ]; then
                kill -KILL $tracker; wait $tracker 2>/dev/null
                # Every other outage the reader stalls too, from 1 s into it until
                # after tracking is back: frames that completed without fresh
                # tracking wait in the ring while tracking resumes.
                if [ $((kills % 2)) -eq 0 ]; then
                    ( sleep 1; kill -STOP $checker; sleep 1.5; kill -CONT $checker ) &
                    overlaps=$((overlaps + 1))
                fi
                sleep 2
                kills=$((kills + 1)); start_tracker $kills
            fi
            if [ $((t % stop_period)) -eq "$stop_at" ]; then
                kill -STOP $recorder; sleep 0.2; kill -CONT $recorder; stops=$((stops + 1))
            fi
            if [ $((t % slow_period)) -eq "$slow_at" ]; then
                kill -STOP $checker; sleep 1; kill -CONT $checker; stalls=$((stalls + 1))
            fi
            if [ $((t % hog_period)) -eq "$hog_at" ] && [ -z "$hog_pids" ]; then
                for cpu in 0 1; do taskset -c $cpu sh -c 'while :; do :; done' & hog_pids="$hog_pids $!"; done
                hog_end=$((t + hog_s)); hogs=$((hogs + 1))
            fi
        fi
        if [ -n "$hog_pids" ] && [ "$t" -ge "$hog_end" ]; then
            kill $hog_pids; wait $hog_pids 2>/dev/null; hog_pids=""
        fi
    fi
    sleep 0.1
done
[ -n "$hog_pids" ] && { kill $hog_pids; wait $hog_pids 2>/dev/null; }
record_s=$(( ($(now_ms) - t0) / 1000 ))
cpu_end=$(cpu_of $recorder)
echo "$record_s $(rss_of $recorder)" >> rss.txt

# The stream ends first, so that the last frame the recorder completes is its
# last kept one; then Ctrl-C.
kill -INT $simulator; wait $simulator
# Until the recorder has taken the last frames: its log still for a second.
size=-1; n=0
while [ "$(stat -c %s recorder.log)" != "$size" ] && [ $n -lt 60 ]; do size=$(stat -c %s recorder.log); sleep 1; n=$((n + 1)); done
t_int=$(now_ms)
kill -INT $recorder
wait_gone $recorder 10 || { fail "the recorder did not end within 10 s of Ctrl-C"; kill -KILL $recorder; }
stop_ms=$(( $(now_ms) - t_int ))
wait $recorder; recorder_status=$?
wait_gone $checker 60 || { fail "the checker did not finish"; kill -KILL $checker; }
wait $checker; checker_status=$?
kill -KILL $tracker 2>/dev/null; wait $tracker 2>/dev/null

sent=$(figure simulator.log "sent .* frames")
first=$(checked check.txt first_number); last=$(checked check.txt last_number)
kept=$(checked check.txt frames)
skipped=$(total recorder.log skipped)
stale=$(total recorder.log not_kept_tracking)
queue_full=$(total recorder.log dropped_full)
written=$(total recorder.log written)
span=$((last - first + 1))
accounted=$((kept + skipped + stale + queue_full))
awk 'NR > 1 && $1 >= 60 { n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2 }
     END { if (n > 1) printf "%.1f", (n * sxy - sx * sy) / (n * sxx - sx * sx) * 60; else printf "n/a" }' rss.txt > slope.txt
rss_first=$(awk 'NR == 1 { print $2 }' rss.txt); rss_max=$(awk '$2 > m { m = $2 } END { print m }' rss.txt)
rss_last=$(tail -n 1 rss.txt | awk '{ print $2 }')
cpu_pct=$(awk -v a="$cpu_start" -v b="$cpu_end" -v hz="$clock_ticks" -v s="$record_s" 'BEGIN { printf "%.1f", (b - a) / hz / s * 100 }')

echo
echo "Faults: tracker killed $kills x ($overlaps x with the reader stalled 1.5 s across the outage's end), recorder stopped $stops x, reader stalled $stalls x, cores taken $hogs x; load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| frame accounting, ${record_s} s at the chirp rate | frames |"
echo "|---|---|"
echo "| sent by the simulator | $sent |"
echo "| before the first kept frame (the recorder not yet receiving, the sizing datagram's frame) | $first |"
echo "| span from the first to the last kept frame | $span |"
echo "| - in the recording, byte-identical, in order | $kept |"
echo "| - skipped (gaps in gid; of them incomplete: a datagram lost) | $skipped ($(total recorder.log incomplete)) |"
echo "| - dropped, every frame buffer waiting to be written (queue full) | $queue_full |"
echo "| - not kept, no tracking frame within 1 s (stale tracking) | $stale |"
echo "| sum of the four | $accounted |"
echo "| after the last kept frame (sent after the stream's end reached the recorder) | $((sent - last - 1)) |"
echo
echo "| check | result |"
echo "|---|---|"
echo "| frames differing from what was sent / out of order / partial bytes | $(checked check.txt differing) / $(checked check.txt out_of_order) / $(checked check.txt partial_bytes) |"
echo "| hand lines / not a tracker frame / older than 1 s | $(checked check.txt lines) / $(checked check.txt lines_not_tracked) / $(checked check.txt lines_older_than_1s) |"
echo "| record age: newest / oldest (array frame's send time minus tracking frame's) | $(checked check.txt record_age_min_s) s / $(checked check.txt record_age_max_s) s |"
echo "| recorder RSS: at 0 s / highest / at the end; slope after the first minute | $rss_first / $rss_max / $rss_last kB; $(cat slope.txt) kB/min |"
echo "| recorder CPU per second of recording (two cores) | $cpu_pct % of a core |"
echo "| Ctrl-C to exit (idle stream) / exit status | $stop_ms ms / $recorder_status |"
echo "| datagrams refused: malformed / repeated / before the first frame | $(total recorder.log datagrams_malformed) / $(total recorder.log datagrams_repeated) / $(total recorder.log datagrams_before_first) |"

[ "$checker_status" -eq 0 ] || fail "the checker's verdict: $(tr '\n' ' ' < check.txt) $(cat check.err)"
[ "$accounted" -eq "$span" ] || fail "the frames do not add up: $accounted accounted for, $span in the span"
[ "$written" -eq "$kept" ] || fail "the recorder says it wrote $written frames, the FIFO carried $kept"
[ "$recorder_status" -eq 0 ] || fail "the recorder ended with status $recorder_status"

# ---- Phase 2: Ctrl-C under traffic, into a file ------------------------
mkdir small && mount -t tmpfs -o size=256m none small || fail "cannot mount a tmpfs"
start_tracker end
wait_for tracker.end.log "serving hand tracking"
taskset -c "$other_cpus" "$BUILD/array_simulator" -g 239.0.0.1 -f 16 -k 0 -o sent2 -x number > simulator2.log 2>&1 &
simulator=$!
wait_for simulator2.log "sending" 300
taskset -c "$recorder_cpus" "$BUILD/tandem_recorder" -c $quota -c $quota -c $quota -c $quota -o small/stop -l \
    > recorder2.log 2>&1 &
recorder=$!
wait_for recorder2.log "Frame completed"
sleep 5
t_int=$(now_ms)
kill -INT $recorder
wait_gone $recorder 10 || { fail "the recorder did not end within 10 s of Ctrl-C under traffic"; kill -KILL $recorder; }
stop_traffic_ms=$(( $(now_ms) - t_int ))
wait $recorder; recorder_status=$?
"$BUILD/capture_soak_check" small/stop_data.raw sent2_data.raw small/stop_leap.txt tracked_leap.txt > check2.txt 2>&1
check2_status=$?
echo
echo "| the end | result |"
echo "|---|---|"
echo "| Ctrl-C under traffic to exit / exit status | $stop_traffic_ms ms / $recorder_status |"
echo "| frames in the file / header's frame count / partial bytes / verdict | $(checked check2.txt frames) / $(checked check2.txt header_frame_count) / $(checked check2.txt partial_bytes) / $(checked check2.txt verdict) |"
[ "$recorder_status" -eq 0 ] || fail "the recorder ended with status $recorder_status after Ctrl-C"
[ "$check2_status" -eq 0 ] || fail "the recording ended by Ctrl-C: $(tr '\n' ' ' < check2.txt)"
[ "$(checked check2.txt frames)" = "$(checked check2.txt header_frame_count)" ] ||
    fail "the header announces $(checked check2.txt header_frame_count) frames, the file holds $(checked check2.txt frames)"
rm -f small/stop_*

# ---- Phase 3: the disk fills up ----------------------------------------
# Soak: 1 GB left on the filesystem; short runs: 48 MB.
if [ "$total_s" -ge 300 ]; then fs_mb=1280; free_mb=1024; else fs_mb=80; free_mb=48; fi
umount small && mount -t tmpfs -o size=${fs_mb}m none small || fail "cannot mount a tmpfs"
dd if=/dev/zero of=small/filler bs=1M count=$((fs_mb - free_mb)) status=none
taskset -c "$recorder_cpus" "$BUILD/tandem_recorder" -c $quota -c $quota -c $quota -c $quota -o small/full -l \
    > recorder3.log 2>&1 &
recorder=$!
wait_for recorder3.log "Frame completed"
wait_gone $recorder $((free_mb / 10 + 60)) || { fail "the recorder did not end on a full disk"; kill -INT $recorder; }
wait $recorder; full_status=$?
kill -INT $simulator; wait $simulator
kill -KILL $tracker 2>/dev/null; wait $tracker 2>/dev/null
"$BUILD/capture_soak_check" small/full_data.raw sent2_data.raw small/full_leap.txt tracked_leap.txt > check3.txt 2>&1
echo "| disk full (${free_mb} MB left): exit status / message | $full_status / $(grep -a -i "cannot write\|disk full\|no space" recorder3.log | head -n 1 | tr -d '\r') |"
echo "| frames in the file / header's frame count / partial bytes / hand lines | $(checked check3.txt frames) / $(checked check3.txt header_frame_count) / $(checked check3.txt partial_bytes) / $(checked check3.txt lines) |"
[ "$full_status" -eq 1 ] || fail "the recorder ended with status $full_status on a full disk"
[ "$(checked check3.txt differing)" = 0 ] && [ "$(checked check3.txt out_of_order)" = 0 ] ||
    fail "the frames before the disk filled up: $(tr '\n' ' ' < check3.txt)"
[ "$(checked check3.txt frames)" = "$(checked check3.txt header_frame_count)" ] ||
    fail "full disk: the header announces $(checked check3.txt header_frame_count) frames, the file holds $(checked check3.txt frames)"
umount small

echo
if [ "$failures" -ne 0 ]; then
    echo "capture_soak: $failures checks failed; logs in $SCRATCH were:"
    tail -n 5 recorder.log recorder2.log recorder3.log check.err 2>/dev/null | tr -d '\r'
    exit 1
fi
echo "capture_soak: pass"
