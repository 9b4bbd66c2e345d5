#!/usr/bin/env bash
# Installs what is needed, builds, writes the example recording (moving hands
# in front of the array) and images it headless. Results go to example/.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install_dependencies.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)"

mkdir -p example
cd example
../build/array_simulator -o hands -f 40
# The preview needs a display; a virtual one keeps the run headless.
xvfb-run -a ../build/echo_imager -i hands -g ../config/grid_default.txt -t "$(nproc)" -v 1 -o preview.avi \
    > imager.log
tail -n 3 imager.log

cat <<DONE

Results in $(pwd):
  hands_data.raw, hands_leap.txt   the example recording pair
  imager.log                       echo_imager's output
  dataset/                         volumes data<N>.raw, logc_data<N>.raw and their labels
  preview.avi                      the preview of every frame (Motion-JPEG)
DONE
