#!/bin/sh
# SPDX-License-Identifier: MIT
# A whole upgrade on this machine: builds, starts the simulated device on
# 127.0.0.1:69 inside a private network namespace (so port 69 needs no
# privileges and nothing leaves the machine), and upgrades it with
# zelquist-cli. The device password is "s3cret". Exits 0 when the device
# holds the image byte for byte, non-zero otherwise; removes its scratch
# folder and leaves no process behind either way.
set -eu
cd "$(dirname "$0")/.."
if [ -z "${ZELQUIST_IN_NETNS:-}" ]; then
  tools/build-release.sh zelquist-cli zelquist-device
  ZELQUIST_IN_NETNS=1 exec tests/netns-run.sh "$0"
fi

demo=$(mktemp -d)
device=""
cleanup() {
  if [ -n "$device" ]; then kill "$device" 2>/dev/null || true; fi
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir "$demo/device"
head -c 200000 /dev/urandom > "$demo/firmware.img"
build/release/device/zelquist-device --password s3cret --store "$demo/device" --erase-delay 1500 --drop 40 \
  --once > "$demo/device.log" &
device=$!
tries=0
until grep -q "^listening on" "$demo/device.log"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$device" 2>/dev/null; then
    echo "demo: the simulated device did not start" >&2
    exit 1
  fi
  sleep 0.1
done

echo s3cret | XDG_CONFIG_HOME="$demo/config" XDG_STATE_HOME="$demo/state" \
  build/release/cli/zelquist-cli 127.0.0.1 "$demo/firmware.img"
wait "$device"  # --once: it ends after storing the image
device=""
sed 's/^/device: /' "$demo/device.log"
cmp "$demo/firmware.img" "$demo/device/firmware.img"
echo "the device holds the image byte for byte"
