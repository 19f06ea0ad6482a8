#!/bin/sh
# SPDX-License-Identifier: MIT
# Every shell script of the project passes shellcheck without a remark.
#   tests/shellcheck-test.sh SOURCE_FOLDER
set -u
cd "$1" || exit 1
scripts=$(find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sort | while read -r f; do
  case $f in
    *.sh | ./data/bash-completion/*) echo "$f" ;;
    *) head -n 1 "$f" 2>/dev/null | grep -qE '^#!(/usr)?/bin/(env )?(ba|da)?sh' && echo "$f" ;;
  esac
done)
[ -n "$scripts" ] || { echo "FAIL: no scripts found"; exit 1; }
# shellcheck disable=SC2086 # one path a line, none with blanks
shellcheck -x $scripts && echo "shellcheck: $(echo "$scripts" | wc -l) scripts clean"
