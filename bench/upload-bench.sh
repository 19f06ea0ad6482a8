#!/bin/sh
# Uploads the same random image to tftpd-hpa on 127.0.0.1:69 inside a private
# network namespace with this engine, with tftp-hpa's client (binary mode)
# and with curl, several times each in turn, and prints the median wall
# time, CPU time (user + system) and peak RSS of each, with our ratio to the
# fastest peer.
#   bench/upload-bench.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/gcc}" && pwd)
size_mib=${2:-32}
runs=${3:-5}
if [ -z "${ZELQUIST_IN_NETNS:-}" ]; then
  ZELQUIST_IN_NETNS=1 exec "$here/../tests/netns-run.sh" "$0" "$build" "$size_mib" "$runs"
fi

work=$(mktemp -d)
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/root"
chmod 777 "$work/root"
printf 'r ^.*/ \n' > "$work/remap"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/image.img"
/usr/sbin/in.tftpd --foreground --ipv4 --secure --create --user root --map-file "$work/remap" "$work/root" &
server=$!
sleep 0.3

# One run: prints "wall cpu peak_kib", fails when the upload failed or the
# stored file differs.
measure() {
  rm -f "$work/root/image.img"
  /usr/bin/time -f "%e %U %S %M" -o "$work/t" "$@" >/dev/null 2>&1
  cmp -s "$work/image.img" "$work/root/image.img" || { echo "upload by $1 failed" >&2; exit 1; }
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/t"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

cd "$work"
for _ in $(seq "$runs"); do
  measure "$build/bench/upload_image" 127.0.0.1 "$work/image.img" >> zelquist.txt
  measure tftp -m binary 127.0.0.1 -c put image.img image.img >> tftp-hpa.txt
  measure curl -sS -T image.img tftp://127.0.0.1/image.img >> curl.txt
done

printf '%s MiB image, %s runs each, medians\n' "$size_mib" "$runs"
printf '%-10s %8s %8s %10s\n' client wall_s cpu_s peak_kib
for c in zelquist tftp-hpa curl; do
  printf '%-10s %8s %8s %10s\n' "$c" "$(cut -d' ' -f1 $c.txt | median)" "$(cut -d' ' -f2 $c.txt | median)" \
    "$(cut -d' ' -f3 $c.txt | median)"
done
ours_wall=$(cut -d' ' -f1 zelquist.txt | median)
ours_cpu=$(cut -d' ' -f2 zelquist.txt | median)
best_wall=$( (cut -d' ' -f1 tftp-hpa.txt | median; cut -d' ' -f1 curl.txt | median) | sort -n | head -1)
best_cpu=$( (cut -d' ' -f2 tftp-hpa.txt | median; cut -d' ' -f2 curl.txt | median) | sort -n | head -1)
awk -v a="$ours_wall" -v b="$best_wall" -v c="$ours_cpu" -v d="$best_cpu" \
  'BEGIN { printf "zelquist / fastest peer: wall %.2f, cpu %.2f\n", a / b, (d > 0 ? c / d : 0) }'
