#!/bin/sh
# SPDX-License-Identifier: MIT
# Lists the project's source files whose first lines carry no
# "SPDX-License-Identifier: MIT", and fails when there is one. Outside a
# git checkout (or without git) it cannot list them: it says so and exits
# 77, which CTest reports as skipped, never as passed.
#   tools/check-spdx.sh
set -eu
cd "$(dirname "$0")/.."
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "SPDX: skipped: no git checkout here (or no git), nothing checked"
  exit 77
fi
missing=0
checked=0
for f in $(git ls-files | sort -u); do
  case $f in
    *.cpp | *.h | *.h.in | CMakeLists.txt | */CMakeLists.txt | *.cmake | *.sh | *.py | *.yml | man/*.1 | data/bash-completion/*) ;;
    *) head -n 1 "$f" | grep -qE '^#!(/usr)?/bin/(env )?(ba|da)?sh' || continue ;;
  esac
  checked=$((checked + 1))
  if ! head -n 5 "$f" | grep -qE "SPDX-License-Identifier: MIT( |$)"; then
    echo "$f"
    missing=$((missing + 1))
  fi
done
echo "SPDX: $missing of $checked source files without a licence line"
[ "$missing" = 0 ]
