#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command in a private network namespace with only loopback up, so
# that tests own port 69 and no packet can leave this machine.
set -e
if [ "$(id -u)" = 0 ]; then ns="unshare --net"; else ns="unshare --map-root-user --net"; fi
exec $ns sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
