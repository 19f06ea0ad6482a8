#!/bin/sh
# Installs what is missing, builds, and starts the upgrade dialog.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build/gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/gcc -j"$(nproc)" --target zelquist
exec build/gcc/ui/zelquist
