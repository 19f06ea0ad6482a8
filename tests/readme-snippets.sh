#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs every shell snippet of README.md (its ```sh blocks) as written, from
# the top of the checkout, each in a fresh `sh -e`, and fails when one
# fails. The snippets that need a display, or that are this test run
# itself, are named below and skipped. Packages a snippet installs are
# removed afterwards, and the snippets get settings and state folders of
# their own.
#   tests/readme-snippets.sh
set -eu
cd "$(dirname "$0")/.."

# snippet (its whole text)   why it is not run here
skipped="tools/run.sh	starts the dialog, which needs a display
tools/run-tests.sh	is the test run that runs this script"

scratch=$(mktemp -d)
packages_before=$(dpkg-query -W -f='${Package} ${Status}\n' 'zelquist*' 2>/dev/null | grep ' installed$' | cut -d' ' -f1 || true)
cleanup() {
  for p in $(dpkg-query -W -f='${Package} ${Status}\n' 'zelquist*' 2>/dev/null | grep ' installed$' | cut -d' ' -f1); do
    echo "$packages_before" | grep -qx "$p" || sudo dpkg --purge "$p" >/dev/null
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$scratch/config" XDG_STATE_HOME="$scratch/state"
# The snippets say `sudo` for a user; CI runs them as root, which may have
# no sudo at all.
if [ "$(id -u)" = 0 ] && ! command -v sudo >/dev/null; then
  mkdir "$scratch/bin"
  printf '#!/bin/sh\nexec "$@"\n' > "$scratch/bin/sudo"
  chmod +x "$scratch/bin/sudo"
  PATH="$scratch/bin:$PATH"
fi

awk -v dir="$scratch" '
  /^```sh$/ { n++; file = sprintf("%s/snippet-%02d.sh", dir, n); inside = 1; printf "" > file; next }
  /^```/ && inside { inside = 0; close(file); next }
  inside { print > file }
' README.md

run=0 failed=0 skip=0
for snippet in "$scratch"/snippet-*.sh; do
  [ -e "$snippet" ] || { echo "FAIL: README.md has no sh snippet"; exit 1; }
  text=$(cat "$snippet")
  why=$(printf '%s\n' "$skipped" | awk -F '\t' -v t="$text" '$1 == t { print $2 }')
  if [ -n "$why" ]; then
    echo "skipped: $text ($why)"
    skip=$((skip + 1))
    continue
  fi
  echo "running: $(head -n 1 "$snippet")..."
  run=$((run + 1))
  # A session of its own, so that whatever it leaves running is found.
  # shellcheck disable=SC2016 # $$ and $1 are the inner shell's
  if ! timeout 600 setsid sh -c 'ps -o sess= -p $$ > "$1.sid"; exec sh -e "$1"' sh "$snippet" \
    </dev/null > "$snippet.log" 2>&1; then
    failed=$((failed + 1))
    printf 'FAIL: this README snippet failed:\n%s\n--- its output (last 40 lines):\n' "$text"
    tail -n 40 "$snippet.log"
  fi
  left=$(ps -e -o pid=,sess= | awk -v sid="$(tr -d ' ' < "$snippet.sid")" '$2 == sid { print $1 }')
  if [ -n "$left" ]; then
    failed=$((failed + 1))
    printf 'FAIL: this README snippet left processes running:\n%s\n' "$text"
    ps -o pid=,args= -p "$(echo "$left" | paste -sd,)"
    # shellcheck disable=SC2086 # one process ID a word
    kill $left 2>/dev/null || true
  fi
done
echo "README snippets: $run run, $skip skipped, $failed failed"
[ "$failed" = 0 ]
