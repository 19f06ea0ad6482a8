#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a test with a home, settings, state, cache and runtime folders of its
# own, so the suite never reads or writes the real user's files (a session
# bus the accessibility bridge starts writes below HOME too). The folders
# are removed after a pass or a skip (77), and kept after a failure, with a
# line on standard error that says where, so what the test left can be read.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelquist-test-XXXXXX")
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_STATE_HOME="$scratch/state" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
status=0
"$@" || status=$?
case $status in
  0|77) rm -rf "$scratch" ;;
  *) echo "isolated-run: exit status $status; the test's folders are kept in $scratch" >&2 ;;
esac
exit "$status"
