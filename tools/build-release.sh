#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what building needs, and builds the programs optimised, without
# the tests, in build/release: the build that tools/run.sh starts the
# dialog from and that the packages are made from. Every caller configures
# it the same way, so none undoes another's build.
#   tools/build-release.sh [TARGET...]   (default: everything)
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh run
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELQUIST_BUILD_TESTS=OFF >/dev/null
if [ $# = 0 ]; then
  cmake --build build/release -j"$(nproc)"
else
  cmake --build build/release -j"$(nproc)" --target "$@"
fi
