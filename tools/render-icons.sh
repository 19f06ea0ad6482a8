#!/bin/sh
# SPDX-License-Identifier: MIT
# Renders the application icon's PNG sizes from data/icons/zelquist.svg with
# rsvg-convert (librsvg2-bin). The PNGs are kept in the tree, so a build needs
# no renderer: run this after changing the SVG and commit the result.
set -eu
cd "$(dirname "$0")/../data/icons"
for size in 16 24 32 48 64 128 256; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" -o "hicolor/${size}x${size}/apps/zelquist.png" zelquist.svg
done
