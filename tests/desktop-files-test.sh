#!/bin/sh
# SPDX-License-Identifier: MIT
# The desktop entry and the AppStream metadata pass their validators, and
# every icon is the size its folder says.
#   tests/desktop-files-test.sh DATA_FOLDER
set -u
cd "$1" || exit 1
failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

if ! out=$(desktop-file-validate zelquist.desktop 2>&1) || [ -n "$out" ]; then
  fail "desktop-file-validate: $out"
fi
out=$(appstreamcli validate --no-net --pedantic org.example.zelquist.metainfo.xml 2>&1) ||
  fail "appstreamcli validate: $out"
for size in 16 24 32 48 64 128 256; do
  icon=icons/hicolor/${size}x${size}/apps/zelquist.png
  file "$icon" | grep -q "PNG image data, $size x $size," || fail "$icon: $(file -b "$icon")"
done
grep -q '<svg' icons/zelquist.svg || fail "icons/zelquist.svg is no SVG"

echo "desktop files: $failed failed"
[ "$failed" = 0 ]
