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
# device's stored file is compared with the image after every run; devices
# left without it are counted as failed.
# Then fleets behind far links: devices 127.1.x.y:69, each a link of one
# bench/loss_relay (one event loop for the whole fleet, holding each
# datagram half the round trip each way, losing some if asked) in front of
# one tftpd-hpa that files by the link's address (or, with
# FAR_DEVICES=simulated, the devices of bench/far_devices); zelquist-cli with its
# default width (which follows the fleet's CPU), with -j JOBS and with the
# former default width (-j 128 a core) beside xargs -P JOBS around tftp-hpa
# and atftp; per client also the CPU per block, the PSS per device (the
# summed PSS of the device processes, the fleet's or xargs' own left out,
# over their number, at the sample with the most of them; the image
# zelquist shares counts once in all, a share in each), the CPU of the
# relay and of tftpd-hpa's listening process, and of the whole machine
# meanwhile (whatever else ran shows there), and for zelquist's default
# width one more run through a fresh
# relay that counts the DATA blocks sent twice (on a clean link every one
# is spurious). Then the time from the start to the first datagram of a big
# image, against sha256sum of the same file. Then the CPU per block of one
# upload through bench/loss_relay holding each datagram 0.1 ms each way.
# Environment:
#   ROWS        "DEVICESxJOBSxMIB ..." (default "8x4x8 32x16x8 64x32x8"; empty
#               leaves the part out)
#   RUNS        runs of each client per row (default 3)
#   CLIENTS     any of zelquist (-j JOBS) zelquist-default (its own width)
#               zelquist-old (the former default, -j 128 a core) tftp-hpa
#               atftp (default zelquist tftp-hpa atftp)
#   OTHER_BUILD a second build (an older one, say) whose zelquist-cli takes
#               its turn too, as zelquist-other
#   FAR_ROWS    "DEVICESxJOBSxKIBxRTT_MS[xLOSS_%] ..." (default
#               "64x64x256x5 64x64x256x20 1000x1000x256x20"; up to 62500
#               devices; LOSS_% is lost each way, 0 unless given; empty
#               leaves the part out)
#   FAR_DEVICES tftpd (default): the far rows' devices are the relay's links
#               in front of tftpd-hpa; simulated: bench/far_devices plays
#               them all in one process with two sockets, and the clients
#               run at nice 19, so the host's cores go to the clients as far
#               as they can, as where the devices are elsewhere
#   FAR_CLIENTS clients of the far rows (default zelquist-default
#               zelquist-jobs (-j JOBS) zelquist-old and the peers of CLIENTS;
#               zelquist-j16 is -j 16)
#   PSS_EVERY   seconds between memory samples (default 0.1)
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
rows=${ROWS-8x4x8 32x16x8 64x32x8}
runs=${RUNS:-3}
clients=${CLIENTS:-zelquist tftp-hpa atftp}
[ -z "${OTHER_BUILD:-}" ] || clients="$clients zelquist-other"
relay_mib=${RELAY_MIB:-4}
relay_runs=${RELAY_RUNS:-5}
# atftp unpacked beside the build (tools/unpack-peers.sh) serves too.
[ ! -x "$here/../build/peers/root/usr/bin/atftp" ] || PATH=$PATH:$here/../build/peers/root/usr/bin
command -v atftp >/dev/null || clients=$(echo "$clients" | sed 's/atftp//')
far_rows=${FAR_ROWS-64x64x256x5 64x64x256x20 1000x1000x256x20}
big_mib=${BIG_MIB:-1024}
pss_every=${PSS_EVERY:-0.1}

work=$(mktemp -d)
servers=
cleanup() {
  for p in $servers ${far_relay:-}; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work" ${shm_far:+"$shm_far"}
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

# The former default width: 128 a core, at most 1024.
old_width=$(( $(getconf _NPROCESSORS_ONLN) * 128 ))
[ "$old_width" -le 1024 ] || old_width=1024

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
    zelquist-jobs,*) echo "$(cli_of zelquist) --hosts $work/hosts -j $2 -q --password-file $work/empty-password $image" ;;
    zelquist-old,*) echo "$(cli_of zelquist) --hosts $work/hosts -j $old_width -q --password-file $work/empty-password $image" ;;
    zelquist-default,*) echo "$(cli_of zelquist) --hosts $work/hosts -q --password-file $work/empty-password $image" ;;
    zelquist*,*) echo "$(cli_of "$1") --hosts $work/hosts -j $2 -q --password-file $work/empty-password $image" ;;
    tftp-hpa,) echo "tftp -m binary 127.0.0.1 -c put $image image.img" ;;
    tftp-hpa,*) echo "xargs -a $work/hosts -P $2 -I{} tftp -m binary {} -c put $image image.img" ;;
    atftp,) echo "atftp -p -l $image -r image.img 127.0.0.1" ;;
    atftp,*) echo "xargs -a $work/hosts -P $2 -I{} atftp -p -l $image -r image.img {}" ;;
    engine,) echo "$build/bench/upload_image 127.0.0.1 $image" ;;
  esac
}

# PSS (KiB) of the processes below $1, not $1 itself: "SUM COUNT TOP",
# TOP being the PSS of the one just below it (the fleet's process, xargs)
# and COUNT the number of the others (the devices'). One reader for them
# all, so that sampling a fleet of hundreds costs little of the CPU the
# fleet is measured on.
tree_pss() {
  ps -e -o pid= -o ppid= | awk -v root="$1" '{ parent[$1] = $2 }
    END { for (p in parent) { q = parent[p]; while (q in parent && q != root && q > 1) q = parent[q]; if (q == root) print "/proc/" p "/smaps_rollup", (parent[p] == root) } }' > "$work/pss-files"
  [ -s "$work/pss-files" ] || { echo 0 0 0; return; }
  top_files=$(awk '$2 == 1 { print $1 }' "$work/pss-files")
  files=$(awk '{ print $1 }' "$work/pss-files")
  # shellcheck disable=SC2086 # one word a file
  top=$(cat $top_files 2>/dev/null | awk '/^Pss:/ { s += $2 } END { print s + 0 }')
  # shellcheck disable=SC2086 # one word a file
  cat $files 2>/dev/null | awk -v top="$top" '/^Pss:/ { s += $2; n++ } END { print s + 0, (n > 0 ? n - 1 : 0), top }'
}

# CPU seconds (user + system) of PIDS and of their children reaped so far.
cpu_of() {  # PIDS...
  for p in "$@"; do cat "/proc/$p/stat" 2>/dev/null; done |
    awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); s += $12 + $13 + $14 + $15 } END { printf "%.2f\n", s / hz }'
}
# CPU seconds the whole machine was busy (every core, any process).
busy() { awk -v hz="$(getconf CLK_TCK)" '/^cpu / { printf "%.2f\n", ($2 + $3 + $4 + $7 + $8) / hz }' /proc/stat; }

# One run: prints "wall_s cpu_s peak_mib failed side_cpu_s busy_s
# device_kib", failed being the devices (listed in $work/targets, a stored file each) left
# without the image, side_cpu_s the CPU of the processes in $side (the far
# links' relay and tftpd-hpa's listening process; its children, one a
# transfer, are not waited for, so not counted) and busy_s the CPU the
# machine spent meanwhile, on whatever ran, device_kib the PSS per device
# process at the sample with the most of them.
side=
client_prefix=
measure() {  # COMMAND...
  xargs -a "$work/targets" rm -f
  # shellcheck disable=SC2086 # one word a process
  server_before=$(cpu_of $side)
  busy_before=$(busy)
  start=$(date +%s%N)
  # shellcheck disable=SC2086 # the prefix's words
  perf stat -x, -e task-clock -o "$work/cpu" -- $client_prefix "$@" >/dev/null 2>"$work/err" </dev/null &
  perf_pid=$!
  peak=0 most=0 per_device=0
  while kill -0 "$perf_pid" 2>/dev/null; do
    tree_pss "$perf_pid" > "$work/pss-now"
    read -r sum count top < "$work/pss-now"
    [ "$sum" -le "$peak" ] || peak=$sum
    [ "$count" -le "$most" ] || { most=$count; per_device=$(awk -v s="$sum" -v n="$count" -v t="$top" 'BEGIN { printf "%.1f", (s - t) / n }'); }
    sleep "$pss_every"
  done
  wait "$perf_pid" || { echo "$* failed:" >&2; tail -n 5 "$work/err" >&2; }
  end=$(date +%s%N)
  busy_after=$(busy)
  # shellcheck disable=SC2086 # one word a process
  server_after=$(cpu_of $side)
  digest=$(sha256sum < image.img | cut -d' ' -f1)
  xargs -a "$work/targets" sha256sum 2>/dev/null | awk -v d="$digest" '$1 == d { print $2 }' > "$work/good"
  good=$(wc -l < "$work/good")
  [ "$good" -eq "$devices" ] || {
    echo "$*: $((devices - good)) of $devices devices hold another image, such as:" >&2
    grep -vxF -f "$work/good" "$work/targets" | head -n 3 | xargs ls -l >&2 2>&1 || true
    tail -n 5 "$work/err" >&2
  }
  awk -F, -v ns=$((end - start)) -v kib="$peak" -v failed=$((devices - good)) -v per="$per_device" \
    -v server="$server_before $server_after" -v busy="$busy_before $busy_after" \
    'BEGIN { split(server, sv, " "); split(busy, bu, " ") }
    /task-clock/ { printf "%.3f %.3f %.1f %d %.2f %.2f %s\n", ns / 1e9, $1 / 1e3, kib / 1024, failed, sv[2] - sv[1], bu[2] - bu[1], per }' \
    "$work/cpu"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
col() { awk -v c="$2" '{ print $c }' "$1" | median; }
total() { awk -v c="$2" '{ s += $c } END { print s + 0 }' "$1"; }
# Median of per-run ratios of column $2 of $1 to the same column of $3.
ratio() { paste -d' ' "$1" "$3" | awk -v c="$2" '{ print ($(c + NF / 2) > 0 ? $c / $(c + NF / 2) : 0) }' | median; }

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

for row in $rows; do
  devices=${row%%x*}
  rest=${row#*x}
  jobs=${rest%%x*}
  mib=${rest#*x}
  start_devices "$devices"
  head -c $((mib * 1024 * 1024)) /dev/urandom > image.img
  : > hosts
  for n in $(seq "$devices"); do echo "127.0.0.$((n + 1))" >> hosts; done
  seq "$devices" | sed "s|.*|$work/root&/image.img|" > targets
  take_turns "" "$clients"
  printf '\n%s devices x %s jobs, %s MiB image, %s runs each: medians (failed: devices, all runs)\n' "$devices" \
    "$jobs" "$mib" "$runs"
  printf '%-16s %8s %8s %9s %10s %10s %10s %7s\n' client wall_s cpu_s peak_mib "wall/tftp" "cpu/tftp" "mem/tftp" \
    failed
  for c in $clients; do
    if [ -s tftp-hpa.txt ]; then
      rw=$(ratio "$c.txt" 1 tftp-hpa.txt) rc=$(ratio "$c.txt" 2 tftp-hpa.txt) rmem=$(ratio "$c.txt" 3 tftp-hpa.txt)
    else
      rw=0 rc=0 rmem=0
    fi
    printf '%-16s %8.2f %8.2f %9.1f %10.2f %10.2f %10.2f %7d\n' "$c" "$(col "$c.txt" 1)" "$(col "$c.txt" 2)" \
      "$(col "$c.txt" 3)" "$rw" "$rc" "$rmem" "$(total "$c.txt" 4)"
  done
done

# Devices behind far links: device n (from 0) is 127.1.(n / 250).(n % 250 + 1):69,
# a link of one relay holding each datagram RTT/2 ms each way and losing
# LOSS % of DATA and of ACKs, in front of one tftpd-hpa on 127.0.0.1:1070
# that files each device's image under the link's address (\i); or, with
# FAR_DEVICES=simulated, one bench/far_devices that plays every device
# and its link, filing the same way. Fresh relay each call (the old one
# stopped, its counts left in stopped-relay-counts; not in $servers, whose
# process numbers a fleet of thousands of short processes may give to
# another after it ends).
far_relay=
far_tftpd=
far_devices=${FAR_DEVICES:-tftpd}
far=$work/far
case $far_devices in
  tftpd) ;;
  simulated)
    # Devices elsewhere have cores and flash of their own: here the clients
    # yield the cores to the devices' side whenever it has work (nice 19,
    # every client alike), and images go to memory when /dev/shm holds
    # them, so no disk write-back takes the cores either.
    client_prefix="nice -n 19"
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then
      far=$(mktemp -d /dev/shm/fleet-bench.XXXXXX)
      shm_far=$far
    fi
    ;;
  *) echo "FAR_DEVICES is tftpd or simulated" >&2; exit 1 ;;
esac
restart_far_relay() {  # RTT_MS LOSS_%
  [ "$far_devices" = simulated ] || [ -n "$far_tftpd" ] || {
    printf 'r ^.*/ \nr ^([^/]*)$ \\i/\\1\n' > far-remap
    mkdir -p "$far"
    /usr/sbin/in.tftpd --foreground --ipv4 --secure --create --user root --map-file "$work/far-remap" \
      --address 127.0.0.1:1070 "$far" &
    far_tftpd=$!
    servers="$servers $!"
    wait_bound 127.0.0.1:1070
  }
  if [ -n "$far_relay" ]; then
    kill "$far_relay" 2>/dev/null || true
    wait "$far_relay" 2>/dev/null || true
  fi
  mv relay-counts stopped-relay-counts 2>/dev/null || true  # the counts of the relay just stopped
  half=$(awk -v r="$1" 'BEGIN { print r / 2 }')
  loss_p=$(awk -v l="$2" 'BEGIN { print l / 100 }')
  if [ "$far_devices" = simulated ]; then
    "$build/bench/far_devices" --hosts "$work/hosts" --port 69 --store "$far" --delay-ms "$half" \
      --loss "$loss_p" > relay-counts &
    far_relay=$!
    wait_bound 69
  else
    "$build/bench/loss_relay" --hosts "$work/hosts" --port 69 --server 127.0.0.1:1070 --delay-ms "$half" \
      --loss "$loss_p" > relay-counts &
    far_relay=$!
    wait_bound "$(tail -n 1 hosts):69"
  fi
  side="${far_tftpd:-} $far_relay"
}
relay_count() {  # NAME: summed over the stopped relay's links
  sed -n "s/.*$1=\([0-9]*\).*/\1/p" stopped-relay-counts
}

far_clients=${FAR_CLIENTS:-$(echo "$clients " | sed 's/zelquist /zelquist-default zelquist-jobs zelquist-old /')}
for row in $far_rows; do
  devices=${row%%x*}
  rest=${row#*x}
  jobs=${rest%%x*}
  rest=${rest#*x}
  kib=${rest%%x*}
  rest=${rest#*x}
  rtt=${rest%%x*}
  loss=0
  [ "$rest" = "$rtt" ] || loss=${rest#*x}
  [ "$devices" -le 62500 ] || { echo "far rows hold 62500 devices at most" >&2; exit 1; }
  for n in $(seq 0 $((devices - 1))); do echo "127.1.$((n / 250)).$((n % 250 + 1))"; done > hosts
  sed "s|.*|$far/&/image.img|" hosts > targets
  sed "s|.*|$far/&|" hosts | xargs mkdir -p
  chmod -R 777 "$far"
  restart_far_relay "$rtt" "$loss"
  head -c $((kib * 1024)) /dev/urandom > image.img
  take_turns far- "$far_clients"
  # Re-sends: one more run of the default width through a fresh relay.
  restart_far_relay "$rtt" "$loss"
  # shellcheck disable=SC2046 # the command's words
  measure $(command_of zelquist-default "$jobs") > far-resend-run.txt
  restart_far_relay "$rtt" "$loss"
  blocks=$((devices * (kib * 2 + 1)))
  printf '\n%s devices behind links of %s ms round trip, %s %% loss each way, %s KiB image, xargs -P %s, %s runs each: medians (failed: devices, all runs)\n' \
    "$devices" "$rtt" "$loss" "$kib" "$jobs" "$runs"
  printf '%-18s %8s %8s %12s %9s %10s %7s %12s %8s %9s\n' client wall_s cpu_s cpu_us/block peak_mib "KiB/device" \
    failed "device_side" "busy_s" "wall/tftp"
  for c in $far_clients; do
    rw=0
    [ ! -s far-tftp-hpa.txt ] || rw=$(ratio "far-$c.txt" 1 far-tftp-hpa.txt)
    printf '%-18s %8.2f %8.2f %12.1f %9.1f %10s %7d %12.2f %8.2f %9.2f\n' "$c" "$(col "far-$c.txt" 1)" \
      "$(col "far-$c.txt" 2)" "$(awk -v c="$(col "far-$c.txt" 2)" -v b="$blocks" 'BEGIN { print c * 1e6 / b }')" \
      "$(col "far-$c.txt" 3)" "$(col "far-$c.txt" 7)" "$(total "far-$c.txt" 4)" "$(col "far-$c.txt" 5)" \
      "$(col "far-$c.txt" 6)" "$rw"
  done
  printf 'zelquist default width, one more run (%s s): %s of %s DATA blocks sent twice (%s %%); the link lost %s DATA, %s ACKs\n' \
    "$(cut -d' ' -f1 far-resend-run.txt)" "$(relay_count data_resent)" "$blocks" \
    "$(awk -v r="$(relay_count data_resent)" -v b="$blocks" 'BEGIN { printf "%.3f", 100 * r / b }')" \
    "$(relay_count data_lost)" "$(relay_count acks_lost)"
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
echo "$work/root1/image.img" > targets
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
