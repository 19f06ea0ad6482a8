#!/bin/sh
# SPDX-License-Identifier: MIT
# Fleet benchmark, inside a private network namespace on loopback only.
#   bench/fleet-bench.sh [BUILD_DIR]
# N devices (one tftpd-hpa each, on 127.0.0.2 and up) receive one random
# image from J clients at once: zelquist-cli --hosts -j J against xargs -P J
# around tftp-hpa's `tftp` and around `atftp`, the clients taking turns run
# by run (the order rotates). Per client it prints the median wall time,
# CPU time (user + system of the whole process tree, from perf's task
# clock) and peak memory of the tree (the summed proportional set size of
# its processes, sampled every 0.1 s, so memory that processes share is
# counted once), and the median of the per-run ratios to tftp-hpa. Every
# device's stored file is compared with the image after every run.
# Then fleets behind far links: each device (tftpd-hpa on 127.0.1.n:1069)
# behind a relay of its own (bench/loss_relay on 127.0.1.n:69, holding each
# datagram half the round trip each way), zelquist-cli with its default
# width and with -j 16 beside xargs -P JOBS around tftp-hpa and atftp; per
# client also the peak PSS per running device (beyond the image zelquist
# shares), and for zelquist's default width one more run with fresh relays
# that count the DATA blocks sent twice on these clean links (every one is
# spurious). Then the time from the start to the first datagram of a big
# image, against sha256sum of the same file. Then the CPU per block of one
# upload through bench/loss_relay holding each datagram 0.1 ms each way.
# Environment:
#   ROWS        "DEVICESxJOBSxMIB ..." (default "8x4x8 32x16x8 64x32x8")
#   RUNS        runs of each client per row (default 3)
#   CLIENTS     any of zelquist tftp-hpa atftp (default all three)
#   OTHER_BUILD a second build (an older one, say) whose zelquist-cli takes
#               its turn too, as zelquist-other
#   FAR_ROWS    "DEVICESxJOBSxKIBxRTT_MS ..." (default "64x64x256x5 64x64x256x20";
#               empty leaves the part out)
#   BIG_MIB     image of the start-up part (default 1024; 0 leaves it out)
#   RELAY_MIB   image of the relay part (default 4; 0 leaves it out)
#   RELAY_RUNS  runs of each client there (default 5)
set -eu
command -v perf >/dev/null || { echo "needs perf (package linux-perf)" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/wait-bound.sh
. "$here/wait-bound.sh"
[ -n "${1:-}" ] || [ -x "$here/../build/bench/cli/zelquist-cli" ] || "$here/build-bench.sh"
build=$(cd "${1:-$here/../build/bench}" && pwd)
if [ -z "${ZELQUIST_IN_NETNS:-}" ]; then
  ZELQUIST_IN_NETNS=1 exec "$here/../tests/netns-run.sh" "$0" "$build"
fi
# tftpd-hpa resolves its --address only where the host has an IPv4 address
# besides 127.0.0.1 (getaddrinfo's AI_ADDRCONFIG): a second one on
# loopback, in this namespace only.
ip addr add 127.0.0.2/8 dev lo
rows=${ROWS:-8x4x8 32x16x8 64x32x8}
runs=${RUNS:-3}
clients=${CLIENTS:-zelquist tftp-hpa atftp}
[ -z "${OTHER_BUILD:-}" ] || clients="$clients zelquist-other"
relay_mib=${RELAY_MIB:-4}
relay_runs=${RELAY_RUNS:-5}
# atftp unpacked beside the build (tools/unpack-peers.sh) serves too.
[ ! -x "$here/../build/peers/root/usr/bin/atftp" ] || PATH=$PATH:$here/../build/peers/root/usr/bin
command -v atftp >/dev/null || clients=$(echo "$clients" | sed 's/atftp//')
far_rows=${FAR_ROWS-64x64x256x5 64x64x256x20}
big_mib=${BIG_MIB:-1024}

work=$(mktemp -d)
servers=
cleanup() {
  for p in $servers; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
cd "$work"
printf 'r ^.*/ \n' > remap
# An empty line: no password field, which tftpd-hpa takes. Private to us,
# whatever the caller's umask, as zelquist-cli asks of a password file.
(umask 077 && echo > empty-password)
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"

# Devices 1..N: tftpd-hpa on 127.0.0.(n+1):69, each with a folder of its own.
start_tftpd() {  # ADDRESS:PORT FOLDER: one tftpd-hpa, answering once bound
  mkdir -p "$2"
  chmod 777 "$2"
  /usr/sbin/in.tftpd --foreground --ipv4 --secure --create --user root --map-file "$work/remap" \
    --address "$1" "$work/$2" &
  servers="$servers $!"
  wait_bound "$1"
}
started=0
start_devices() {  # N
  while [ "$started" -lt "$1" ]; do
    started=$((started + 1))
    start_tftpd "127.0.0.$((started + 1)):69" "root$started"
  done
}

cli_of() {  # CLIENT: its zelquist-cli
  case $1 in
    zelquist) echo "$build/cli/zelquist-cli" ;;
    zelquist-other) echo "$OTHER_BUILD/cli/zelquist-cli" ;;
  esac
}

# The command line of CLIENT sending image.img to the devices in hosts, JOBS
# at once; with no JOBS, to the one device on 127.0.0.1.
command_of() {  # CLIENT [JOBS]
  image=$work/image.img
  case $1,${2:-} in
    zelquist*,) echo "$(cli_of "$1") -q --password-file $work/empty-password 127.0.0.1 $image" ;;
    zelquist-j16,*) echo "$(cli_of zelquist) --hosts $work/hosts -j 16 -q --password-file $work/empty-password $image" ;;
    zelquist-default,*) echo "$(cli_of zelquist) --hosts $work/hosts -q --password-file $work/empty-password $image" ;;
    zelquist*,*) echo "$(cli_of "$1") --hosts $work/hosts -j $2 -q --password-file $work/empty-password $image" ;;
    tftp-hpa,) echo "tftp -m binary 127.0.0.1 -c put $image image.img" ;;
    tftp-hpa,*) echo "xargs -a $work/hosts -P $2 -I{} tftp -m binary {} -c put $image image.img" ;;
    atftp,) echo "atftp -p -l $image -r image.img 127.0.0.1" ;;
    atftp,*) echo "xargs -a $work/hosts -P $2 -I{} atftp -p -l $image -r image.img {}" ;;
    engine,) echo "$build/bench/upload_image 127.0.0.1 $image" ;;
  esac
}

# Summed PSS (KiB) of every process below $1, not $1 itself.
tree_pss() {
  pids=$(ps -e -o pid= -o ppid= | awk -v root="$1" '{ parent[$1] = $2 }
    END { for (p in parent) { q = parent[p]; while (q in parent && q != root && q > 1) q = parent[q]; if (q == root) print p } }')
  [ -n "$pids" ] || { echo 0; return; }
  for p in $pids; do cat "/proc/$p/smaps_rollup" 2>/dev/null; done | awk '/^Pss:/ { s += $2 } END { print s + 0 }'
}

# One run: prints "wall_s cpu_s peak_mib". Fails when a device's file differs.
measure() {  # COMMAND...
  for n in $(seq "$devices"); do rm -f "${roots}$n/image.img"; done
  start=$(date +%s%N)
  perf stat -x, -e task-clock -o "$work/cpu" -- "$@" >/dev/null 2>"$work/err" </dev/null &
  perf_pid=$!
  peak=0
  while kill -0 "$perf_pid" 2>/dev/null; do
    now=$(tree_pss "$perf_pid")
    [ "$now" -le "$peak" ] || peak=$now
    sleep 0.1
  done
  wait "$perf_pid" || { echo "$* failed:" >&2; cat "$work/err" >&2; exit 1; }
  end=$(date +%s%N)
  for n in $(seq "$devices"); do
    cmp -s image.img "${roots}$n/image.img" || { echo "$*: device $n holds another image" >&2; exit 1; }
  done
  awk -F, -v ns=$((end - start)) -v kib="$peak" \
    '/task-clock/ { printf "%.3f %.3f %.1f\n", ns / 1e9, $1 / 1e3, kib / 1024 }' "$work/cpu"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
col() { awk -v c="$2" '{ print $c }' "$1" | median; }
# Median of per-run ratios of column $2 of $1 to the same column of $3.
ratio() { paste -d' ' "$1" "$3" | awk -v c="$2" '{ print ($(c + 3) > 0 ? $c / $(c + 3) : 0) }' | median; }

# $runs runs of each client with $jobs at once, the order rotating run by
# run; each run's figures go to PREFIX<client>.txt.
take_turns() {  # PREFIX CLIENTS
  for c in $2; do : > "$1$c.txt"; done
  for i in $(seq "$runs"); do
    order=$(echo "$2" | awk -v i="$i" '{ for (k = 0; k < NF; ++k) printf "%s ", $((k + i - 1) % NF + 1) }')
    for c in $order; do
      # shellcheck disable=SC2046 # the command's words
      measure $(command_of "$c" "$jobs") >> "$1$c.txt"
    done
  done
}

roots=root
for row in $rows; do
  devices=${row%%x*}
  rest=${row#*x}
  jobs=${rest%%x*}
  mib=${rest#*x}
  start_devices "$devices"
  head -c $((mib * 1024 * 1024)) /dev/urandom > image.img
  : > hosts
  for n in $(seq "$devices"); do echo "127.0.0.$((n + 1))" >> hosts; done
  take_turns "" "$clients"
  printf '\n%s devices x %s jobs, %s MiB image, %s runs each: medians\n' "$devices" "$jobs" "$mib" "$runs"
  printf '%-16s %8s %8s %9s %10s %10s %10s\n' client wall_s cpu_s peak_mib "wall/tftp" "cpu/tftp" "mem/tftp"
  for c in $clients; do
    if [ -s tftp-hpa.txt ]; then
      rw=$(ratio "$c.txt" 1 tftp-hpa.txt) rc=$(ratio "$c.txt" 2 tftp-hpa.txt) rmem=$(ratio "$c.txt" 3 tftp-hpa.txt)
    else
      rw=0 rc=0 rmem=0
    fi
    printf '%-16s %8.2f %8.2f %9.1f %10.2f %10.2f %10.2f\n' "$c" "$(col "$c.txt" 1)" "$(col "$c.txt" 2)" \
      "$(col "$c.txt" 3)" "$rw" "$rc" "$rmem"
  done
done

# Devices 1..N behind far links: tftpd-hpa on 127.0.1.n:1069 and a relay of
# its own on 127.0.1.n:69 holding each datagram RTT/2 ms each way. Fresh
# relays each call (the old ones stopped, their counts left in
# stopped-relay-counts).
far_relays=
far_started=0
start_far_devices() {  # N RTT_MS
  while [ "$far_started" -lt "$1" ]; do
    far_started=$((far_started + 1))
    start_tftpd "127.0.1.$far_started:1069" "far$far_started"
  done
  restart_far_relays "$1" "$2"
}
restart_far_relays() {  # N RTT_MS
  for p in $far_relays; do kill "$p" 2>/dev/null || true; done
  for p in $far_relays; do wait "$p" 2>/dev/null || true; done
  far_relays=
  mv relay-counts stopped-relay-counts 2>/dev/null || true  # the counts of the relays just stopped
  : > relay-counts
  for n in $(seq "$1"); do
    "$build/bench/loss_relay" --listen "127.0.1.$n:69" --server "127.0.1.$n:1069" \
      --delay-ms "$(awk -v r="$2" 'BEGIN { print r / 2 }')" >> relay-counts &
    far_relays="$far_relays $!"
    servers="$servers $!"
    wait_bound "127.0.1.$n:69"
  done
}

far_clients=$(echo "$clients" | sed 's/zelquist /zelquist-default zelquist-j16 /')
for row in $far_rows; do
  devices=${row%%x*}
  rest=${row#*x}
  jobs=${rest%%x*}
  rest=${rest#*x}
  kib=${rest%%x*}
  rtt=${rest#*x}
  roots=far
  start_far_devices "$devices" "$rtt"
  head -c $((kib * 1024)) /dev/urandom > image.img
  : > hosts
  for n in $(seq "$devices"); do echo "127.0.1.$n" >> hosts; done
  take_turns far- "$far_clients"
  # Spurious re-sends: one more run of the default width through fresh relays.
  restart_far_relays "$devices" "$rtt"
  # shellcheck disable=SC2046 # the command's words
  measure $(command_of zelquist-default "$jobs") > /dev/null
  restart_far_relays "$devices" "$rtt"
  resent=$(sed -n 's/.*data_resent=\([0-9]*\).*/\1/p' stopped-relay-counts | awk '{ s += $1 } END { print s + 0 }')
  blocks=$((devices * (kib * 2 + 1)))
  printf '\n%s devices behind relays of %s ms round trip, %s KiB image, xargs -P %s, %s runs each: medians\n' \
    "$devices" "$rtt" "$kib" "$jobs" "$runs"
  printf '%-18s %8s %8s %9s %14s\n' client wall_s cpu_s peak_mib "MiB/running"
  for c in $far_clients; do
    case $c in zelquist-j16) width=16 ;; *) width=$jobs ;; esac
    [ "$width" -le "$devices" ] || width=$devices
    per=$(awk -v p="$(col "far-$c.txt" 3)" -v w="$width" -v k="$kib" -v c="$c" \
      'BEGIN { img = (c ~ /^zelquist/) ? k / 1024 : 0; printf "%.3f", (p - img) / w }')
    printf '%-18s %8.2f %8.2f %9.1f %14s\n' "$c" "$(col "far-$c.txt" 1)" "$(col "far-$c.txt" 2)" \
      "$(col "far-$c.txt" 3)" "$per"
  done
  printf 'zelquist default width: %s of %s DATA blocks sent twice on clean links (%s %%)\n' "$resent" "$blocks" \
    "$(awk -v r="$resent" -v b="$blocks" 'BEGIN { printf "%.3f", 100 * r / b }')"
done

if [ "$big_mib" -gt 0 ]; then
  # The time from the start to the first datagram on 127.0.0.1:69, where a
  # listener notes when it came; the client is then stopped (before the
  # request is accepted that stops it at once).
  first_datagram() {  # COMMAND...
    python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 69))
print("ready", flush=True)
s.recv(65536)
print(time.time(), flush=True)' > first &
    listener=$!
    until grep -q ready first 2>/dev/null; do sleep 0.01; done
    start=$(python3 -c 'import time; print(time.time())')
    "$@" >/dev/null 2>&1 </dev/null &
    client=$!
    wait "$listener"
    kill "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
    awk -v s="$start" 'NR == 2 { printf "%.3f\n", $1 - s }' first
  }
  head -c $((big_mib * 1024 * 1024)) /dev/urandom > big.img
  digest=$(sha256sum big.img | cut -d' ' -f1)
  echo 127.0.0.1 > big-hosts
  cli=$(cli_of zelquist)
  : > big-sha256sum.txt
  for c in zelquist zelquist-sha256 fleet fleet-sha256 tftp-hpa; do : > "big-$c.txt"; done
  for i in $(seq "$runs"); do
    s=$(date +%s%N)
    sha256sum big.img > /dev/null
    echo "$(( ($(date +%s%N) - s) / 1000000 ))" | awk '{ printf "%.3f\n", $1 / 1000 }' >> big-sha256sum.txt
    first_datagram "$cli" -q --password-file empty-password 127.0.0.1 big.img >> big-zelquist.txt
    first_datagram "$cli" -q --password-file empty-password --sha256 "$digest" 127.0.0.1 big.img >> big-zelquist-sha256.txt
    first_datagram "$cli" -q --password-file empty-password --hosts big-hosts big.img >> big-fleet.txt
    first_datagram "$cli" -q --password-file empty-password --sha256 "$digest" --hosts big-hosts big.img \
      >> big-fleet-sha256.txt
    first_datagram tftp -m binary 127.0.0.1 -c put big.img big.img >> big-tftp-hpa.txt
  done
  printf '\nFirst datagram of a %s MiB image, %s runs each: medians (seconds)\n' "$big_mib" "$runs"
  for c in sha256sum zelquist zelquist-sha256 fleet fleet-sha256 tftp-hpa; do
    printf '%-18s %8.3f\n' "$c" "$(median < "big-$c.txt")"
  done
  rm -f big.img
fi

[ "$relay_mib" -gt 0 ] || exit 0
roots=root
mkdir -p root1
chmod 777 root1
# One device behind a relay that holds each datagram 0.1 ms each way.
/usr/sbin/in.tftpd --foreground --ipv4 --secure --create --user root --map-file "$work/remap" \
  --address "127.0.0.1:1069" "$work/root1" &
servers="$servers $!"
wait_bound 127.0.0.1:1069
"$build/bench/loss_relay" --listen 127.0.0.1:69 --server 127.0.0.1:1069 --delay-ms 0.1 >/dev/null &
servers="$servers $!"
wait_bound 127.0.0.1:69
head -c $((relay_mib * 1024 * 1024)) /dev/urandom > image.img
blocks=$((relay_mib * 2048 + 1))
devices=1
relay_clients=$clients
[ ! -x "$build/bench/upload_image" ] || relay_clients="$relay_clients engine"
for c in $relay_clients; do : > "relay-$c.txt"; done
for i in $(seq "$relay_runs"); do
  order=$(echo "$relay_clients" | awk -v i="$i" '{ for (k = 0; k < NF; ++k) printf "%s ", $((k + i - 1) % NF + 1) }')
  for c in $order; do
    # shellcheck disable=SC2046 # the command's words
    measure $(command_of "$c") >> "relay-$c.txt"
  done
done
printf '\nOne device behind a 0.1 ms relay, %s MiB (%s blocks), %s runs each: medians\n' "$relay_mib" "$blocks" \
  "$relay_runs"
printf '%-16s %8s %8s %12s %10s\n' client wall_s cpu_s cpu_us/block "cpu/tftp"
for c in $relay_clients; do
  rc=0
  [ ! -s relay-tftp-hpa.txt ] || rc=$(ratio "relay-$c.txt" 2 relay-tftp-hpa.txt)
  printf '%-16s %8.2f %8.3f %12.1f %10.2f\n' "$c" "$(col "relay-$c.txt" 1)" "$(col "relay-$c.txt" 2)" \
    "$(awk -v c="$(col "relay-$c.txt" 2)" -v b="$blocks" 'BEGIN { print c * 1e6 / b }')" "$rc"
done
