#!/usr/bin/env bash
# Runs the tests of the imaging workflow (on this machine and on a single-node
# Slurm cluster that the tests start) and of the Python dataset loader, with
# Debian's Python, NumPy and PyTorch, against the programs of a build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
ECHO_BUILD_DIR=$(realpath "$build_dir") PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider tests/training_set
