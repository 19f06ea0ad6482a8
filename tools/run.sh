#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what building and running the dialog need, builds it optimised
# in build/release, and starts it.
set -eu
cd "$(dirname "$0")/.."
tools/build-release.sh zelquist
exec build/release/ui/zelquist
