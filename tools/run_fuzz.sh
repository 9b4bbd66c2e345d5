#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp; clang, ASan + UBSan) in
# build-fuzz/ and runs every one for a bounded time, in parallel, each with
# its seed corpus fuzz/corpus/<name>/, its dictionary fuzz/<name>.dict and its
# extra libFuzzer flags fuzz/<name>.options when present. Fails when any
# target reports a crash, a sanitizer finding, a leak, a time-out or an
# out-of-memory; the reproducer and the log stay in build-fuzz/fuzz-runs/.
#
#   FUZZ_SECONDS  seconds per target (default 30)
#   FUZZ_JOBS     targets run at once (default: the number of processors)
#   FUZZ_TARGETS  names to run (default: every built target), e.g. "grid_config recording"
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_FUZZERS=ON -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz --target fuzzers -j "$(nproc)"

runs=$PWD/build-fuzz/fuzz-runs  # absolute: the export targets work in a scratch folder
rm -rf "$runs"
mkdir -p "$runs"

if [ -n "${FUZZ_TARGETS:-}" ]; then
    read -r -a names <<<"$FUZZ_TARGETS"
else
    names=()
    for source in fuzz/*_fuzz.cpp; do
        name=$(basename "$source" .cpp)
        names+=("${name%_fuzz}")
    done
fi

# One target: new inputs go to a scratch corpus, the tree's corpus is only read.
run_one() {
    local name=$1 seconds=$2 runs=$3
    local program=build-fuzz/fuzz/${name}_fuzz work=$runs/$name
    mkdir -p "$work/corpus"
    local flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048
                 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/")
    [ -f "fuzz/$name.dict" ] && flags+=(-dict="$PWD/fuzz/$name.dict")
    if [ -f "fuzz/$name.options" ]; then
        while read -r option; do [ -n "$option" ] && flags+=("$option"); done <"fuzz/$name.options"
    fi
    local seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("$PWD/fuzz/corpus/$name")
    local status=0
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        timeout -k 10 $((seconds * 2 + 120)) "$program" "${flags[@]}" "$work/corpus" "${seeds[@]}" \
        >"$work/log" 2>&1 || status=$?
    if [ "$status" -ne 0 ] || grep -qE "ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:|ERROR: libFuzzer" "$work/log"; then
        echo "FAIL $name (status $status): see $work/log"
        grep -E "SUMMARY|ERROR|runtime error|Test unit written" "$work/log" | head -5
        return 1
    fi
    echo "ok   $name: $(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "$work/log" | grep -oE '[0-9]+$') inputs"
}
export -f run_one

missing=0
for name in "${names[@]}"; do
    [ -x "build-fuzz/fuzz/${name}_fuzz" ] || { echo "no fuzz target $name"; missing=1; }
done
[ "$missing" -eq 0 ]

echo "Fuzzing ${#names[@]} targets for ${seconds} s each, ${jobs} at a time"
if ! printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$runs"; then
    echo "Fuzzing found faults (reproducers in $runs/<target>/)"
    exit 1
fi
