#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what is missing, then: builds with GCC, and with Clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test in
# both builds; builds without Qt and runs the engine, settings and CLI
# tests there; builds the packages and checks, installs, tries and removes
# them; and runs the README's shell snippets. Each build has a folder of
# its own (build/gcc, build/sanitize, build/nogui, build/release).
# Every stage runs, whatever happened to the ones before (the tests of a
# build that failed are "not run"); the script ends with one line per
# stage and fails when any stage did not pass.
set -u
cd "$(dirname "$0")/.." || exit
jobs=$(nproc)
passed=" "
summary=""
status=0

# stage NAME NEEDS COMMAND...: runs one stage, unless the stage NEEDS (when
# not empty) did not pass, and notes how it ended.
stage() {
  name=$1 needs=$2
  shift 2
  echo "=== $name"
  if [ -n "$needs" ] && [ "${passed#* "$needs" }" = "$passed" ]; then
    result="not run ($needs did not pass)"
    status=1
  elif "$@"; then
    result=passed
    passed="$passed$name "
  else
    result="FAILED (exit $?)"
    status=1
  fi
  summary="$summary$(printf '%-16s %s' "$name" "$result")
"
}

# shellcheck disable=SC2317 # run through stage
build() {  # FOLDER CMAKE-OPTIONS...
  folder=$1
  shift
  cmake -S . -B "$folder" "$@" >/dev/null && cmake --build "$folder" -j"$jobs"
}

# shellcheck disable=SC2317 # run through stage
sanitized_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(pwd)/tests/lsan.supp \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --test-dir build/sanitize --output-on-failure -j2
}

stage install "" tools/install-deps.sh test
stage gcc-build "" build build/gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++
stage gcc-tests gcc-build ctest --test-dir build/gcc --output-on-failure -j2
stage sanitize-build "" build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DZELQUIST_SANITIZE=ON
stage sanitize-tests sanitize-build sanitized_tests
# Without Qt: nothing may even look for it.
stage nogui-build "" build build/nogui -DCMAKE_BUILD_TYPE=Debug -DZELQUIST_GUI=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON --no-warn-unused-cli
stage nogui-tests nogui-build ctest --test-dir build/nogui --output-on-failure -j2
stage release-build "" tools/build-release.sh
stage packages release-build tests/packages-test.sh build/release
stage readme "" tests/readme-snippets.sh

echo "=== summary"
printf '%s' "$summary"
exit "$status"
