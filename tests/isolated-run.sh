#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a test with settings and state folders of its own, so the suite never
# reads or writes the real user's files, and removes them afterwards.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelquist-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
export XDG_CONFIG_HOME="$scratch/config" XDG_STATE_HOME="$scratch/state" XDG_CACHE_HOME="$scratch/cache"
"$@"
