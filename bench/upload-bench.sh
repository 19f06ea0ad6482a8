#!/bin/sh
# SPDX-License-Identifier: MIT
# Clean-link upload benchmark against tftp-hpa, inside a private network
# namespace on 127.0.0.1 only.
#   bench/upload-bench.sh [BUILD_DIR] [SIZE_MIB] [PAIRS]
# Uploads the same random image to tftpd-hpa in interleaved pairs: one run of
# a zelquist client, one of tftp-hpa's `tftp` (binary mode), the order
# swapped every other pair. Prints per client the median wall and CPU time
# (user + system), their cost per 512-byte block, and the median of the
# per-pair ratios to tftp-hpa, which cancels most of what a shared machine
# does to both runs of a pair. Three parts:
#   1. a clean loopback link: bench/upload_image as built (adaptive), with
#      --no-adaptive, and zelquist-cli;
#   2. the same with a busy neighbour (one CPU-bound process);
#   3. a link that holds every datagram 1 ms each way (bench/loss_relay),
#      smaller image: upload_image against tftp-hpa;
#   4. the cost per block: every client and the server pinned to one core,
#      so no run pays for wake-ups across cores, CPU time per block;
#   5. client and server pinned to two cores, where every answer has to
#      wake the other core.
# BUILD_DIR may be an older build: options it lacks are left out.
set -eu
command -v perf >/dev/null || { echo "needs perf (package linux-perf)" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/wait-bound.sh
. "$here/wait-bound.sh"
[ -n "${1:-}" ] || [ -x "$here/../build/bench/bench/upload_image" ] || "$here/build-bench.sh"
build=$(cd "${1:-$here/../build/bench}" && pwd)
size_mib=${2:-32}
pairs=${3:-5}
relay_mib=${RELAY_MIB:-4}
if [ -z "${ZELQUIST_IN_NETNS:-}" ]; then
  ZELQUIST_IN_NETNS=1 exec "$here/../tests/netns-run.sh" "$0" "$build" "$size_mib" "$pairs"
fi

upload="$build/bench/upload_image"
cli="$build/cli/zelquist-cli"
relay_bin="$build/bench/loss_relay"
work=$(mktemp -d)
server=
relay=
busy=
cleanup() {
  for p in $busy $relay $server; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/root"
chmod 777 "$work/root"
printf 'r ^.*/ \n' > "$work/remap"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/image.img"
head -c $((relay_mib * 1024 * 1024)) /dev/urandom > "$work/small.img"
cd "$work"

# Waits until something listens on UDP port $1.
start_server() {  # PORT [CPU]
  [ -z "$server" ] || { kill "$server"; wait "$server" 2>/dev/null || true; }
  pin=
  [ -z "${2:-}" ] || pin="taskset -c $2"
  $pin /usr/sbin/in.tftpd --foreground --ipv4 --secure --create --user root --map-file "$work/remap" \
    --address ":$1" "$work/root" &
  server=$!
  wait_bound "$1"
}

# One run of a client: prints "wall_s cpu_s", the CPU time (user + system,
# children included) from perf's task clock, which counts in nanoseconds
# where time(1) counts in 10 ms ticks. Fails when the upload failed or the
# stored file differs. $1 is the image name.
measure() {
  image=$1
  shift
  rm -f "$work/root/$image"
  start=$(date +%s%N)
  perf stat -x, -e task-clock -o "$work/cpu" -- "$@" >/dev/null 2>&1 </dev/null ||
    { echo "upload by $* failed" >&2; exit 1; }
  end=$(date +%s%N)
  cmp -s "$work/$image" "$work/root/$image" || { echo "upload by $* stored a different file" >&2; exit 1; }
  awk -F, -v ns=$((end - start)) '/task-clock/ { printf "%.4f %.4f\n", ns / 1e9, $1 / 1e3 }' "$work/cpu"
}

ours() {  # NAME: the command line of one zelquist variant on $image
  case $1 in
    zelquist) echo "$upload 127.0.0.1 $work/$image" ;;
    zelquist-no-adaptive) echo "$upload --no-adaptive 127.0.0.1 $work/$image" ;;
    zelquist-cli) echo "sh -c 'echo | exec $cli 127.0.0.1 $work/$image'" ;;
  esac
}
tftp_hpa() { echo "tftp -m binary 127.0.0.1 -c put $image $image"; }

# PAIRS pairs of A and B on $image: appends "a_wall a_cpu b_wall b_cpu" lines
# to $1.txt.
run_pairs() {  # FILE A_COMMAND B_COMMAND
  : > "$1.txt"
  for i in $(seq "$pairs"); do
    if [ $((i % 2)) = 1 ]; then
      a=$(eval "measure $image $2")
      b=$(eval "measure $image $3")
    else
      b=$(eval "measure $image $3")
      a=$(eval "measure $image $2")
    fi
    echo "$a $b" >> "$1.txt"
  done
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
column() { awk -v c="$2" '{ print $c }' "$1.txt" | median; }
ratio() { awk -v a="$2" -v b="$3" '{ print ($b > 0 ? $a / $b : 0) }' "$1.txt" | median; }

# Prints one table row: NAME FILE BLOCKS
row() {
  awk -v n="$1" -v w="$(column "$2" 1)" -v c="$(column "$2" 2)" -v bw="$(column "$2" 3)" -v bc="$(column "$2" 4)" \
    -v rw="$(ratio "$2" 1 3)" -v rc="$(ratio "$2" 2 4)" -v blocks="$3" \
    'BEGIN { printf "%-22s %7.3f %7.3f %8.2f %8.2f %7.3f %7.3f %9.2f %9.2f\n", n, w, c, w * 1e6 / blocks,
             c * 1e6 / blocks, bw, bc, rw, rc }'
}
header() {
  printf '%-22s %7s %7s %8s %8s %7s %7s %9s %9s\n' client wall_s cpu_s wall_us cpu_us tftp_w tftp_c \
    "wall/tftp" "cpu/tftp"
}

variants="zelquist"
"$upload" 2>&1 | grep -q -- --no-adaptive && variants="$variants zelquist-no-adaptive"
[ -x "$cli" ] && variants="$variants zelquist-cli"
blocks=$((size_mib * 2048 + 1))

start_server 69
image=image.img
printf '\n1. Clean loopback, %s MiB (%s blocks), %s interleaved pairs with tftp-hpa; medians, per-block costs in us\n' \
  "$size_mib" "$blocks" "$pairs"
header
for v in $variants; do
  run_pairs "clean-$v" "$(ours "$v")" "$(tftp_hpa)"
  row "$v" "clean-$v" "$blocks"
done

printf '\n2. The same with a busy neighbour (one CPU-bound process)\n'
sh -c 'while :; do :; done' &
busy=$!
header
for v in $variants; do
  case $v in zelquist) ;; *) continue ;; esac
  run_pairs "busy-$v" "$(ours "$v")" "$(tftp_hpa)"
  row "$v" "busy-$v" "$blocks"
done
kill "$busy"
busy=

start_server 1069
"$relay_bin" --listen 127.0.0.1:69 --server 127.0.0.1:1069 --delay-ms 1 >/dev/null &
relay=$!
wait_bound 69
image=small.img
small_blocks=$((relay_mib * 2048 + 1))
printf '\n3. Through a relay that holds each datagram 1 ms each way, %s MiB (%s blocks), %s pairs\n' \
  "$relay_mib" "$small_blocks" "$pairs"
header
run_pairs relay "$(ours zelquist)" "$(tftp_hpa)"
row zelquist relay "$small_blocks"
kill "$relay"
relay=

# Pinned runs: the same client and server placement for every run.
pinned() {  # SERVER_CPU CLIENT_CPU
  start_server 69 "$1"
  image=image.img
  printf '%-22s %7s %7s %8s %8s\n' client wall_s cpu_s wall_us cpu_us
  for v in $variants tftp-hpa; do
    command=$(if [ "$v" = tftp-hpa ]; then tftp_hpa; else ours "$v"; fi)
    : > "pinned-$v.txt"
    for i in $(seq "$pairs"); do eval "measure $image taskset -c $2 $command" >> "pinned-$v.txt"; done
    awk -v n="$v" -v w="$(column "pinned-$v" 1)" -v c="$(column "pinned-$v" 2)" -v blocks="$blocks" \
      'BEGIN { printf "%-22s %7.3f %7.3f %8.2f %8.2f\n", n, w, c, w * 1e6 / blocks, c * 1e6 / blocks }'
  done
}
printf '\n4. Client and server pinned to one core, %s MiB, %s runs each: medians, per block in us\n' "$size_mib" "$pairs"
pinned 0 0
if [ "$(nproc)" -gt 1 ]; then
  printf '\n5. Client and server pinned to two cores (each answer wakes the other core)\n'
  pinned 1 0
fi
