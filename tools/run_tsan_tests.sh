#!/usr/bin/env bash
# Builds the threaded hand-tracking tests under ThreadSanitizer in build-tsan
# and runs them: the listener's record against concurrent readers, through
# the tracking layer and through the service client and the simulator's
# service, the receiver's ring between its producer and consumer threads, the
# imager's worker pool, and its workers' beamformers sharing the run's one
# grid. Only the tsan_tests target is built.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENABLE_THREAD_SANITIZER=ON \
    -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target tsan_tests
# ReceiveErrorEndsTheReceiverThread closes the socket under the receiving
# thread on purpose (to make its next receive fail), which ThreadSanitizer
# rightly reports as a race on the descriptor.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/tests/tsan_tests \
    --gtest_filter=-ReceiverSocket.ReceiveErrorEndsTheReceiverThread
