#!/bin/sh
# SPDX-License-Identifier: MIT
# Each program's --version names the program and the project version.
#   tests/version-test.sh VERSION PROGRAM...
set -u
version=$1
shift
failed=0
for program in "$@"; do
  name=$(basename "$program")
  for option in --version -V; do
    got=$("$program" "$option")
    status=$?
    if [ "$status" != 0 ] || [ "$got" != "$name $version" ]; then
      echo "FAIL: $name $option printed \"$got\" (exit $status), expected \"$name $version\""
      failed=$((failed + 1))
    fi
  done
done
echo "version output: $failed failed"
[ "$failed" = 0 ]
