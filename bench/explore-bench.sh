#!/bin/sh
# SPDX-License-Identifier: MIT
# The schedule explorer for a given time or number of seeds: whole upgrades
# by the engine on the simulated network, in virtual time, each schedule
# checked against every invariant. Prints each failing seed with what broke,
# then the number of schedules, schedules per second and the outcomes.
#   bench/explore-bench.sh [--seconds S | --seeds N] [--first SEED] [BUILD_DIR]
# Replay one seed with a trace of every datagram:
#   bench/explore-bench.sh --replay SEED [BUILD_DIR]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
args=""
while [ $# -gt 1 ]; do
  case $1 in
    --seconds|--seeds|--first|--replay) args="$args $1 $2"; shift 2 ;;
    *) break ;;
  esac
done
[ -n "$args" ] || args="--seconds 60"
[ -n "${1:-}" ] || [ -x "$here/../build/bench/tests/sim/zelquist-explore" ] || "$here/build-bench.sh"
build=$(cd "${1:-$here/../build/bench}" && pwd)
# shellcheck disable=SC2086 # the options are words of their own
exec "$build/tests/sim/zelquist-explore" $args
