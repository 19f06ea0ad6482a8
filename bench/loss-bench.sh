#!/bin/sh
# SPDX-License-Identifier: MIT
# Lossy-link benchmark: the same image through bench/loss_relay to tftpd-hpa,
# inside a private network namespace on 127.0.0.1 only.
#   bench/loss-bench.sh [BUILD_DIR] [SIZE_MIB]
# For each seed and each server behaviour (tftpd-hpa re-sending its last ACK
# after its own time-out, and a passive device that never does, made by the
# relay swallowing those ACKs), and each loss rate (DATA and ACK lost
# independently, the same packets for every client of a seed):
#   zelquist (adaptive) and zelquist --no-adaptive, at every rate;
#   tftp-hpa's tftp, curl and atftp, at the rates in PEER_LOSSES and lossless;
# then a link that holds every datagram 5 ms each way, clean and lossy, where
# every DATA re-sent on the clean link is a spurious retransmission.
# Each run prints a line as it ends: wall time, packets the client sent, DATA
# re-sent, and whether the stored file is identical. A summary table
# follows. Every run is cut off after TIMEOUT seconds.
# Then the round-trip rows: at each round trip of ROUND_TRIPS (the relay
# holds each datagram half of it each way; 0 is loopback through the relay)
# an image of that row's size, lossless and at RTT_LOSS each way, for this
# engine (and the one in BEFORE_BUILD, as zelquist-before, when given), and
# lossless for tftp-hpa's tftp and atftp (their 5-second waits would make a
# lossy run take many minutes). A passive server, so only the client
# re-sends; every DATA re-sent on a clean link is needless. The summary
# gives per round trip and client the lossless and lossy seconds (median
# over the seeds), their ratio and the share of blocks re-sent when clean.
# Environment: SEEDS ("1 2"), LOSSES ("0.001 0.01 0.03"), PEER_LOSSES
# ("0.001"), TIMEOUT (600), DELAY_MS (5), DELAY_LOSS (0.01), PARTS ("rates
# round-trips"), ROUND_TRIPS ("RTT_MSxKIB ...", default "0x4096 0.1x4096
# 0.5x4096 1x2048 5x1024 20x512"), RTT_LOSS (0.01), BEFORE_BUILD (none).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/wait-bound.sh
. "$here/wait-bound.sh"
[ -n "${1:-}" ] || [ -x "$here/../build/bench/bench/upload_image" ] || "$here/build-bench.sh"
build=$(cd "${1:-$here/../build/bench}" && pwd)
size_mib=${2:-4}
seeds=${SEEDS:-1 2}
losses=${LOSSES:-0.001 0.01 0.03}
peer_losses=${PEER_LOSSES:-0.001}
limit=${TIMEOUT:-600}
delay_ms=${DELAY_MS:-5}
delay_loss=${DELAY_LOSS:-0.01}
parts=${PARTS:-rates round-trips}
round_trips=${ROUND_TRIPS:-0x4096 0.1x4096 0.5x4096 1x2048 5x1024 20x512}
rtt_loss=${RTT_LOSS:-0.01}
before=
[ -z "${BEFORE_BUILD:-}" ] || before=$(cd "$BEFORE_BUILD" && pwd)
if [ -z "${ZELQUIST_IN_NETNS:-}" ]; then
  ZELQUIST_IN_NETNS=1 exec "$here/../tests/netns-run.sh" "$0" "$build" "$size_mib"
fi

work=$(mktemp -d)
server=
relay=
cleanup() {
  for p in $relay $server; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/root"
chmod 777 "$work/root"
printf 'r ^.*/ \n' > "$work/remap"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/image.img"
cd "$work"

# tftpd-hpa with its default time-outs, on port 1069 behind the relay.
/usr/sbin/in.tftpd --foreground --ipv4 --secure --create --user root --map-file "$work/remap" --address :1069 \
  "$work/root" &
server=$!
wait_bound 1069

client_command() {  # NAME
  case $1 in
    zelquist) echo "$build/bench/upload_image 127.0.0.1 $work/image.img" ;;
    zelquist-no-adaptive) echo "$build/bench/upload_image --no-adaptive 127.0.0.1 $work/image.img" ;;
    zelquist-before) echo "$before/bench/upload_image 127.0.0.1 $work/image.img" ;;
    tftp-hpa) echo "tftp -m binary 127.0.0.1 -c put image.img image.img" ;;
    curl) echo "curl -sS -T image.img tftp://127.0.0.1/image.img" ;;
    atftp) echo "atftp -p -l image.img -r image.img 127.0.0.1" ;;
  esac
}

# One run: CLIENT SERVER_MODE LOSS SEED DELAY_MS. Appends a result line to
# the file named in $results and prints it.
run() {
  client=$1 mode=$2 loss=$3 seed=$4 delay=$5
  rm -f "$work/root/image.img"
  passive=
  [ "$mode" = passive ] && passive=--passive
  "$build/bench/loss_relay" --listen 127.0.0.1:69 --server 127.0.0.1:1069 --loss "$loss" --seed "$seed" \
    --delay-ms "$delay" $passive > "$work/relay.txt" &
  relay=$!
  wait_bound 69
  start=$(date +%s%N)
  rc=0
  # The client's command line is split into its words on purpose.
  # shellcheck disable=SC2046
  timeout "$limit" $(client_command "$client") >/dev/null 2>&1 </dev/null || rc=$?
  end=$(date +%s%N)
  kill "$relay"
  wait "$relay" || true
  relay=
  same=no
  # The server may still be closing the file.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    cmp -s "$work/image.img" "$work/root/image.img" && { same=yes; break; }
    sleep 0.1
  done
  outcome=ok
  [ "$rc" = 0 ] || outcome=failed
  [ "$rc" = 124 ] && outcome=timeout
  sent=$(sed -n 's/.*client_packets=\([0-9]*\).*/\1/p' "$work/relay.txt")
  resent=$(sed -n 's/.*data_resent=\([0-9]*\).*/\1/p' "$work/relay.txt")
  line=$(awk -v c="$client" -v m="$mode" -v l="$loss" -v s="$seed" -v d="$delay" -v ns=$((end - start)) \
    -v o="$outcome" -v p="$sent" -v r="$resent" -v i="$same" \
    'BEGIN { printf "%-21s %-8s %6s %4s %5s %9.2f %-8s %8s %8s %-9s\n", c, m, l * 100 "%", s, d, ns / 1e9, o, p, r, i }')
  echo "$line" | tee -a "$work/$results"
}

header() {
  printf '%-21s %-8s %6s %4s %5s %9s %-8s %8s %8s %-9s\n' client server loss seed delay wall_s outcome packets \
    resent identical
}

case " $parts " in *" rates "*)
printf '%s MiB image (%s blocks), each run cut off after %s s\n' "$size_mib" $((size_mib * 2048 + 1)) "$limit"
header
: > "$work/results.txt"
results=results.txt
for seed in $seeds; do
  for mode in resends passive; do
    for client in zelquist zelquist-no-adaptive tftp-hpa curl atftp; do run "$client" "$mode" 0 "$seed" 0; done
    for loss in $losses; do
      clients="zelquist zelquist-no-adaptive"
      case " $peer_losses " in *" $loss "*) clients="$clients tftp-hpa curl atftp" ;; esac
      for client in $clients; do run "$client" "$mode" "$loss" "$seed" 0; done
    done
  done
done
for seed in $seeds; do
  run zelquist passive 0 "$seed" "$delay_ms"
  run zelquist passive "$delay_loss" "$seed" "$delay_ms"
done
run zelquist-no-adaptive passive 0 1 "$delay_ms"

# Summary: wall time per seed ("t1 / t2"), "-" where a run failed or was cut
# off, and "(differs)" where a finished run stored a different file.
printf '\nSummary: wall seconds per seed (%s)\n' "$seeds"
awk '
  { key = $2 " " $3 " " $5; cell = ($7 == "ok" ? sprintf("%.2f", $6) : $7 " " sprintf("%.0f", $6)) ($10 == "yes" || $7 != "ok" ? "" : " (differs)")
    if (!(key in seen)) { order[++n] = key; seen[key] = 1 }
    v[key, $1] = (v[key, $1] == "" ? cell : v[key, $1] " / " cell) }
  END {
    split("zelquist zelquist-no-adaptive tftp-hpa curl atftp", cs, " ")
    printf "%-26s", "server loss delay_ms"; for (c = 1; c <= 5; ++c) printf " | %-24s", cs[c]; printf "\n"
    for (i = 1; i <= n; ++i) { printf "%-26s", order[i]
      for (c = 1; c <= 5; ++c) printf " | %-24s", (v[order[i], cs[c]] == "" ? "" : v[order[i], cs[c]]); printf "\n" } }
' "$work/results.txt"
;; esac

# The round-trip rows.
case " $parts " in *" round-trips "*)
rtt_clients="zelquist"
[ -z "$before" ] || rtt_clients="$rtt_clients zelquist-before"
results=round-trips.txt
: > "$work/$results"
printf '\nRound trips: %s (ms x KiB), %s lost each way, each run cut off after %s s\n' "$round_trips" "$rtt_loss" \
  "$limit"
header
for row in $round_trips; do
  rtt=${row%x*} kib=${row#*x}
  head -c $((kib * 1024)) /dev/urandom > "$work/image.img"
  delay=$(awk -v r="$rtt" 'BEGIN { print r / 2 }')
  for seed in $seeds; do
    for client in $rtt_clients; do
      run "$client" passive 0 "$seed" "$delay"
      run "$client" passive "$rtt_loss" "$seed" "$delay"
    done
    for client in tftp-hpa atftp; do run "$client" passive 0 "$seed" "$delay"; done
  done
done
# Per round trip and client: the median seconds lossless and lossy, their
# ratio, and the share of blocks sent twice on the clean link.
printf '\nrtt_ms  client                clean_s  lossy_s  ratio  clean_resent_%%\n'
awk -v rows="$round_trips" '
  function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n == 0 ? "" : (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2) }
  { rtt = $5 * 2; key = rtt " " $1; if (!(key in seen)) { order[++n] = key; seen[key] = 1 }
    ok = $7 == "ok" && $10 == "yes"
    if ($3 == "0%") { clean[key] = clean[key] " " (ok ? $6 : 1e9); resent[key] += $9; runs[key]++ }
    else lossy[key] = lossy[key] " " (ok ? $6 : 1e9) }
  END {
    split(rows, r, " "); for (i in r) { split(r[i], f, "x"); blocks[f[1] + 0] = f[2] * 2 + 1 }
    for (i = 1; i <= n; ++i) { k = order[i]; split(k, f, " "); c = median(clean[k]); l = median(lossy[k])
      printf "%-7s %-21s %8.2f %8s %6s %14.2f\n", f[1], f[2], c, (l == "" ? "-" : sprintf("%.2f", l)),
        (l == "" ? "-" : sprintf("%.2f", l / c)), 100 * resent[k] / (runs[k] * blocks[f[1] + 0]) } }
' "$work/$results"
;; esac
