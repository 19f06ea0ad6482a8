#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the benchmark programs (the benchmark client, the loss relay and
# zelquist-cli) optimised in build/bench, which the benchmarks use by
# default; the tests' builds leave bench/ out.
#   bench/build-bench.sh [BUILD_DIR]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/bench}
cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELQUIST_BENCH=ON -DZELQUIST_GUI=OFF \
  -DZELQUIST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target upload_image loss_relay far_devices zelquist-cli zelquist-explore >/dev/null
