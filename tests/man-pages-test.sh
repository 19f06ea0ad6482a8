#!/bin/sh
# SPDX-License-Identifier: MIT
# Every manual page renders without a warning, with groff's warnings all on
# and through man as a reader would see it.
#   tests/man-pages-test.sh MAN_FOLDER
set -u
failed=0
for page in "$1"/*.1; do
  for render in "groff -ww -z -man" "man --warnings -l"; do
    # shellcheck disable=SC2086 # the command is meant to split into words
    warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 $render "$page" 2>&1 >/dev/null)
    status=$?
    if [ "$status" != 0 ] || [ -n "$warnings" ]; then
      printf 'FAIL: %s %s (exit %s):\n%s\n' "$render" "$page" "$status" "$warnings"
      failed=$((failed + 1))
    fi
  done
done
echo "manual pages: $failed failed"
[ "$failed" = 0 ]
