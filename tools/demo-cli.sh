#!/bin/sh
# A whole upgrade on this machine: builds, starts the simulated device on
# 127.0.0.1:69 inside a private network namespace (so port 69 needs no
# privileges and nothing leaves the machine), and upgrades it with
# zelquist-cli. The device password is "s3cret".
set -eu
cd "$(dirname "$0")/.."
if [ -z "${ZELQUIST_IN_NETNS:-}" ]; then
  tools/install-deps.sh
  cmake -S . -B build/gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/gcc -j"$(nproc)" --target zelquist-cli zelquist-device
  ZELQUIST_IN_NETNS=1 exec tests/netns-run.sh "$0"
fi
demo=$(mktemp -d)
trap 'kill $device 2>/dev/null; rm -rf "$demo"' EXIT
mkdir "$demo/device"
head -c 200000 /dev/urandom > "$demo/firmware.img"
build/gcc/tools/zelquist-device --password s3cret --store "$demo/device" --erase-delay 1500 --drop 40 \
  --once &
device=$!
sleep 0.3
echo s3cret | XDG_CONFIG_HOME="$demo/config" build/gcc/tools/zelquist-cli 127.0.0.1 "$demo/firmware.img"
wait $device
cmp "$demo/firmware.img" "$demo/device/firmware.img" && echo "the device holds the image byte for byte"
