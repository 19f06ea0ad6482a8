#!/bin/sh
# SPDX-License-Identifier: MIT
# Transfer options on a far link, inside a private network namespace on
# loopback only.
#   bench/options-bench.sh [BUILD_DIR]
# One device behind bench/loss_relay holding each datagram half of RTT_MS
# each way. zelquist-cli in 512-byte lock-step and with --blksize 1428
# --windowsize 16, against zelquist-device --options, against a
# zelquist-device that ignores options, and against atftpd (unpacked by
# tools/unpack-peers.sh); atftp's client with and without the same options
# against atftpd for reference. The runs take turns (the order rotates run
# by run); per pair it prints the median wall time, its speed-up over the
# same server's lock-step, and whether every stored image was the one sent.
# Then windows under loss: for each of WINDOWS (blksize x windowsize, each
# with its own image size in KiB), behind relays that lose LOSSES (each
# way), zelquist-cli with the window against zelquist-device --options and
# against atftpd, zelquist-cli in lock-step at the same block size, and
# atftp's client with the same options against atftpd; per row the median
# wall times and the ratios over our window.
# Environment: RTT_MS (20), KIB (512), RUNS (3); WINDOWS ("1428x16:1024
# 8192x8:4096 65464x8:16384"), LOSSES ("0 0.01"), WINDOW_RTT_MS (RTT_MS);
# ONLY_WINDOWS=1 skips the first part; RUN_TIMEOUT (300) cuts each run off
# after that many seconds (it then counts as failed).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/wait-bound.sh
. "$here/wait-bound.sh"
[ -n "${1:-}" ] || [ -x "$here/../build/bench/cli/zelquist-cli" ] || "$here/build-bench.sh"
build=$(cd "${1:-$here/../build/bench}" && pwd)
if [ -z "${ZELQUIST_IN_NETNS:-}" ]; then
  ZELQUIST_IN_NETNS=1 exec "$here/../tests/netns-run.sh" "$0" "$build"
fi
rtt=${RTT_MS:-20}
kib=${KIB:-512}
runs=${RUNS:-3}
peers=$here/../build/peers/root
[ -x "$peers/usr/sbin/atftpd" ] || "$here/../tools/unpack-peers.sh"
device=$build/device/zelquist-device
[ -x "$device" ] || device=$build/../gcc/device/zelquist-device

work=$(mktemp -d)
pids=
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
cd "$work"
(umask 077 && echo > empty-password)
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
head -c $((kib * 1024)) /dev/urandom > image.img
mkdir -m 777 zdev zdev-ignoring atftpd

# Each server on 127.0.0.1:PORT, each behind a relay on 127.0.2.n:69.
serve() {  # N PORT COMMAND...
  n=$1 port=$2
  shift 2
  "$@" > /dev/null 2>&1 &
  pids="$pids $!"
  wait_bound "127.0.0.1:$port"
  "$build/bench/loss_relay" --listen "127.0.2.$n:69" --server "127.0.0.1:$port" \
    --delay-ms "$(awk -v r="$rtt" 'BEGIN { print r / 2 }')" > /dev/null &
  pids="$pids $!"
  wait_bound "127.0.2.$n:69"
}
serve 1 1069 "$device" -q --options --listen 127.0.0.1:1069 --store zdev
serve 2 1070 "$device" -q --listen 127.0.0.1:1070 --store zdev-ignoring
serve 3 1071 "$peers/usr/sbin/atftpd" --daemon --no-fork --port 1071 --bind-address 127.0.0.1 --user root \
  --group root --logfile /dev/null "$work/atftpd"

zq="$build/cli/zelquist-cli -q --password-file $work/empty-password"
opts="--blksize 1428 --windowsize 16"
# PAIR: "client/server" and its command line, and the server's folder.
pairs="zelquist/zdev zelquist-opt/zdev zelquist-opt/zdev-ignoring zelquist/atftpd zelquist-opt/atftpd atftp/atftpd"
pairs="$pairs atftp-opt/atftpd"
command_of() {  # PAIR
  case ${1%/*} in
    zelquist) echo "$zq $(address_of "$1") image.img" ;;
    zelquist-opt) echo "$zq $opts $(address_of "$1") image.img" ;;
    atftp) echo "$peers/usr/bin/atftp -p -l image.img -r image.img $(address_of "$1")" ;;
  esac
}
address_of() {
  case ${1#*/} in zdev) echo 127.0.2.1 ;; zdev-ignoring) echo 127.0.2.2 ;; atftpd) echo 127.0.2.3 ;; esac
}
# timed_put IMAGE RESULTS FAILED COMMAND...: runs one upload of IMAGE (to
# the server the pair $p names) and adds its wall time in ms and whether
# the server's copy is the image to RESULTS; FAILED is said when the
# command fails.
timed_put() {
  image=$1 results=$2 failed=$3
  shift 3
  s=$(date +%s%N)
  "$@" > /dev/null 2>&1 < /dev/null || echo "$failed" >&2
  e=$(date +%s%N)
  # The device stores the image after its last acknowledgement.
  k=0
  until cmp -s "$image" "${p#*/}/$image" || [ $k -ge 100 ]; do k=$((k + 1)); sleep 0.05; done
  same=yes
  cmp -s "$image" "${p#*/}/$image" || same=no
  echo "$(( (e - s) / 1000000 )) $same" >> "$results"
}
for p in $pairs; do : > "$(echo "$p" | tr / _).txt"; done
[ "${ONLY_WINDOWS:-}" != 1 ] || runs=0
for i in $(seq "$runs"); do
  order=$(echo "$pairs" | awk -v i="$i" '{ for (k = 0; k < NF; ++k) printf "%s ", $((k + i - 1) % NF + 1) }')
  for p in $order; do
    rm -f "${p#*/}/image.img"
    case $p in
      # atftp takes an option and its value as one argument with a blank.
      atftp-opt/*) set -- "$peers/usr/bin/atftp" --option "blksize 1428" --option "windowsize 16" -p -l image.img \
        -r image.img "$(address_of "$p")" ;;
      *)
        # shellcheck disable=SC2046 # the command's words
        set -- $(command_of "$p") ;;
    esac
    timed_put image.img "$(echo "$p" | tr / _).txt" "$p failed" "$@"
  done
done
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
if [ "$runs" -gt 0 ]; then
printf '\n%s KiB, one device behind a relay of %s ms round trip, %s runs each: medians\n' "$kib" "$rtt" "$runs"
printf '%-28s %8s %10s %10s\n' "client/server" wall_s speed-up identical
for p in $pairs; do
  f=$(echo "$p" | tr / _).txt
  base=zelquist_${p#*/}.txt
  case ${p%/*} in atftp*) base=atftp_atftpd.txt ;; esac
  [ "${p#*/}" != zdev-ignoring ] || base=zelquist_zdev.txt
  w=$(awk '{ print $1 }' "$f" | median)
  b=$(awk '{ print $1 }' "$base" | median)
  printf '%-28s %8.2f %10.1f %10s\n' "$p" "$(awk -v w="$w" 'BEGIN { print w / 1000 }')" \
    "$(awk -v w="$w" -v b="$b" 'BEGIN { print (w > 0 ? b / w : 0) }')" \
    "$(awk '{ print $2 }' "$f" | sort -u | tr '\n' ' ')"
done
fi

# Windows under loss. Each loss level has its own relays: 127.0.2.(10+n)
# to the device, 127.0.2.(20+n) to atftpd.
wrtt=${WINDOW_RTT_MS:-$rtt}
runs=${RUNS:-3}
n=0
for loss in ${LOSSES:-0 0.01}; do
  "$build/bench/loss_relay" --listen "127.0.2.$((10 + n)):69" --server 127.0.0.1:1069 --loss "$loss" --seed 7 \
    --delay-ms "$(awk -v r="$wrtt" 'BEGIN { print r / 2 }')" > /dev/null &
  pids="$pids $!"
  "$build/bench/loss_relay" --listen "127.0.2.$((20 + n)):69" --server 127.0.0.1:1071 --loss "$loss" --seed 7 \
    --delay-ms "$(awk -v r="$wrtt" 'BEGIN { print r / 2 }')" > /dev/null &
  pids="$pids $!"
  wait_bound "127.0.2.$((10 + n)):69"
  wait_bound "127.0.2.$((20 + n)):69"
  n=$((n + 1))
done
wpairs="zq-window/zdev zq-lockstep/zdev zq-window/atftpd atftp-window/atftpd"
printf '\nWindows under loss, one device behind a relay of %s ms round trip, %s runs each: medians (s)\n' "$wrtt" "$runs"
printf '%-10s %5s %7s %9s %11s %11s %12s %10s %10s %9s\n' blksize_x_w loss KiB zq-window zq-lockstep \
  zq-w/atftpd atftp-window lock/win atftp/win identical
for row in ${WINDOWS:-1428x16:1024 8192x8:4096 65464x8:16384}; do
  bw=${row%%:*} rkib=${row#*:}
  b=${bw%x*} w=${bw#*x}
  head -c $((rkib * 1024)) /dev/urandom > window.img
  n=0
  for loss in ${LOSSES:-0 0.01}; do
    zaddr=127.0.2.$((10 + n)) aaddr=127.0.2.$((20 + n))
    n=$((n + 1))
    for p in $wpairs; do : > "w_$(echo "$p" | tr / _).txt"; done
    for i in $(seq "$runs"); do
      order=$(echo "$wpairs" | awk -v i="$i" '{ for (k = 0; k < NF; ++k) printf "%s ", $((k + i - 1) % NF + 1) }')
      for p in $order; do
        rm -f "${p#*/}/window.img"
        # shellcheck disable=SC2086 # $zq is the command's words
        case $p in
          zq-window/zdev) set -- $zq --blksize "$b" --windowsize "$w" "$zaddr" window.img ;;
          zq-lockstep/zdev) set -- $zq --blksize "$b" "$zaddr" window.img ;;
          zq-window/atftpd) set -- $zq --blksize "$b" --windowsize "$w" "$aaddr" window.img ;;
          atftp-window/atftpd) set -- "$peers/usr/bin/atftp" --option "blksize $b" --option "windowsize $w" -p \
            -l window.img -r window.img "$aaddr" ;;
        esac
        timed_put window.img "w_$(echo "$p" | tr / _).txt" "$bw loss $loss: $p failed" \
          timeout "${RUN_TIMEOUT:-300}" "$@"
      done
    done
    med() { awk '{ print $1 }' "w_$1.txt" | median; }
    zw=$(med zq-window_zdev) zl=$(med zq-lockstep_zdev) za=$(med zq-window_atftpd) aw=$(med atftp-window_atftpd)
    printf '%-10s %4s%% %7s %9.2f %11.2f %11.2f %12.2f %10.1f %10.1f %9s\n' "$bw" \
      "$(awk -v l="$loss" 'BEGIN { print l * 100 }')" "$rkib" \
      "$(awk -v v="$zw" 'BEGIN { print v / 1000 }')" "$(awk -v v="$zl" 'BEGIN { print v / 1000 }')" \
      "$(awk -v v="$za" 'BEGIN { print v / 1000 }')" "$(awk -v v="$aw" 'BEGIN { print v / 1000 }')" \
      "$(awk -v a="$zl" -v b="$zw" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
      "$(awk -v a="$aw" -v b="$zw" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
      "$(cat w_*.txt | awk '{ print $2 }' | sort -u | tr '\n' ' ')"
  done
done
