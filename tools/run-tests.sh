#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what is missing, then: builds with GCC, and with Clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test in
# both builds; builds without Qt and runs the engine, settings and CLI
# tests there; builds the packages and checks, installs, tries and removes
# them; and runs the README's shell snippets. Each build has a folder of
# its own (build/gcc, build/sanitize, build/nogui, build/release).
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh test
jobs=$(nproc)

cmake -S . -B build/gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build/gcc -j"$jobs"
ctest --test-dir build/gcc --output-on-failure -j2

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DZELQUIST_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(pwd)/tests/lsan.supp UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j2

# Without Qt: nothing may even look for it.
cmake -S . -B build/nogui -DCMAKE_BUILD_TYPE=Debug -DZELQUIST_GUI=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON \
  --no-warn-unused-cli >/dev/null
cmake --build build/nogui -j"$jobs"
ctest --test-dir build/nogui --output-on-failure -j2

tools/build-release.sh
tests/packages-test.sh build/release
tests/readme-snippets.sh
