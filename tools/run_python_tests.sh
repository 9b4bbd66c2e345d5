#!/usr/bin/env bash
# Runs the tests of the imaging workflow (on this machine and on a single-node
# Slurm cluster that the tests start), of the Python dataset loader and of the
# data-quality report, with Debian's Python, NumPy, PyTorch and matplotlib,
# against the programs of a build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
ECHO_BUILD_DIR=$(realpath "$build_dir") PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider tests/training_set
