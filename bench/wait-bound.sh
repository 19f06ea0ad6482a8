# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Sourced by the benchmarks: waits until a UDP socket is bound as asked,
# three seconds at the most, so that no datagram goes out before its
# receiver is there.

wait_bound() {  # PORT, or ADDRESS:PORT
  case $1 in
    *:*) filter="src $1" ;;
    *) filter="sport = :$1" ;;
  esac
  i=0
  until ss -Hlun "$filter" | grep -q .; do
    i=$((i + 1))
    [ $i -lt 300 ] || { echo "nothing listens on $1" >&2; exit 1; }
    sleep 0.01
  done
}
