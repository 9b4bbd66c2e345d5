#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the example need.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libopencv-dev libopencv-viz-dev libgtest-dev
          libgmock-dev libbenchmark-dev xvfb xauth python3 python3-numpy iproute2
          snakemake slurm-wlm munge python3-torch python3-pytest python3-venv python3-matplotlib python3-h5py flit dpkg-dev
          file groff-base  # CPack's DEB generator calls file; the manual-page tests render with groff
          libx11-dev libhdf5-dev libavformat-dev libavcodec-dev libavutil-dev libjpeg-dev ffmpeg
          libglx-mesa0 libgl1-mesa-dri xdotool imagemagick
          hdf5-filter-plugin-blosc-serial  # the dataset file's optional lz4 and zstd filters
          libdeflate-dev  # the dataset file's deflate chunks (and the loader's faster inflate)
          libopenblas0-openmp  # torch's matrix products (Debian's reference BLAS is ~100 times slower)
          strace  # the tests that count how often a run opens its inputs
          clang libfuzzer-14-dev libclang-rt-14-dev)  # 3D viewers under Xvfb: Mesa's GLX; driving and screenshots

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
