#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the Debian packages in a build folder with cpack, checks them with
# lintian (an error or a warning fails), installs them with apt-get, tries what they
# installed (the programs from /usr/bin, the manual pages, the desktop
# files, the completion, the Ansible collection) and removes them again.
# Needs root (or sudo).
#   tests/packages-test.sh [BUILD_DIR]   (default build/release)
set -eu
cd "${1:-build/release}"
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\{0,1\}\([^")]*\).*/\1/p' CPackConfig.cmake)
packages="zelquist zelquist-cli zelquist-device zelquist-ansible"
failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q " installed$"; }

rm -f ./zelquist*.deb
cpack >/dev/null
for p in $packages; do
  arch=$(dpkg --print-architecture)
  [ "$p" = zelquist-ansible ] && arch=all
  [ -f "${p}_${version}_${arch}.deb" ] || fail "cpack made no package $p $version $arch"
done
[ "$failed" = 0 ] || exit 1
for deb in ./zelquist*.deb; do
  printf '%s: %s bytes; Depends: %s\n' "$deb" "$(stat -c %s "$deb")" "$(dpkg-deb -f "$deb" Depends)"
done
dpkg-deb -f ./zelquist-cli_*.deb Depends | grep -qi qt && fail "zelquist-cli depends on Qt"
dpkg-deb -f ./zelquist-cli_*.deb Recommends | grep -qx bash-completion ||
  fail "zelquist-cli does not recommend bash-completion, which loads its completion"

echo "lintian:"
lintian --fail-on error,warning --display-info ./zelquist*.deb || fail "lintian found errors or warnings"

# Leave the machine as found: remove at the end what was not installed before.
before=""
for p in $packages; do
  if installed "$p"; then before="$before $p"; fi
done
scratch=$(mktemp -d)
cleanup() {
  for p in $packages; do
    case " $before " in
      *" $p "*) ;;
      *) if installed "$p"; then $sudo dpkg --purge "$p" >/dev/null; fi ;;
    esac
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./zelquist*.deb >/dev/null 2>"$scratch/apt.err" ||
  { cat "$scratch/apt.err"; fail "apt-get install"; exit 1; }

{ out=$(/usr/bin/zelquist-cli --version) && [ "$out" = "zelquist-cli $version" ]; } ||
  fail "/usr/bin/zelquist-cli --version: \"$out\""
{ /usr/bin/zelquist-device --help > "$scratch/help" && grep -q "^Usage: zelquist-device" "$scratch/help"; } ||
  fail "/usr/bin/zelquist-device --help"
{ out=$(/usr/bin/zelquist-device --version) && [ "$out" = "zelquist-device $version" ]; } ||
  fail "/usr/bin/zelquist-device --version: \"$out\""
# The dialog starts (its libraries are all there) and stays open until ended.
status=0
mkdir -m 700 "$scratch/run"
XDG_CONFIG_HOME="$scratch" XDG_RUNTIME_DIR="$scratch/run" QT_QPA_PLATFORM=offscreen timeout 3 /usr/bin/zelquist || status=$?
[ "$status" = 124 ] || fail "/usr/bin/zelquist ended with $status instead of staying open"

# The JSON Schema of the results, where zelquist-cli(1) says it is.
schema=/usr/share/zelquist/zelquist-result.schema.json
dpkg -L zelquist-cli | grep -qx "$schema" || fail "zelquist-cli does not ship $schema"
python3 -m json.tool "$schema" >/dev/null || fail "$schema is no JSON"
zcat /usr/share/man/man1/zelquist-cli.1.gz | grep -q 'zelquist\\-result.schema.json' || fail "zelquist-cli(1) names no schema"
for doc in /usr/share/doc/zelquist-cli/README.md /usr/share/doc/zelquist-cli/examples/site-a.csv \
  /usr/share/doc/zelquist-ansible/examples/per-device-passwords.yml; do
  [ -f "$doc" ] || fail "$doc is not installed"
done

for page in zelquist zelquist-cli zelquist-device; do
  file=/usr/share/man/man1/$page.1.gz
  { warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$file" 2>&1 >/dev/null) && [ -z "$warnings" ]; } ||
    fail "man -l $file: $warnings"
  { warnings=$(zcat "$file" | groff -ww -z -man 2>&1) && [ -z "$warnings" ]; } || fail "groff -ww $file: $warnings"
done
{ out=$(desktop-file-validate /usr/share/applications/zelquist.desktop 2>&1) && [ -z "$out" ]; } ||
  fail "desktop-file-validate: $out"
appstreamcli validate --no-net /usr/share/metainfo/org.example.zelquist.metainfo.xml >/dev/null ||
  fail "appstreamcli validate"
bash -c '. /usr/share/bash-completion/completions/zelquist-cli && complete -p zelquist-cli' >/dev/null ||
  fail "no bash completion for zelquist-cli"
# Debian's ansible-core finds the collection where the package put it.
HOME="$scratch" ansible-doc -l zelquist.firmware > "$scratch/modules" 2>&1 || true
for module in zelquist_upgrade zelquist_history; do
  grep -q "^zelquist.firmware.$module " "$scratch/modules" || fail "ansible-doc -l zelquist.firmware: no $module"
  HOME="$scratch" ansible-doc "zelquist.firmware.$module" 2>&1 | grep -q "^RETURN VALUES:" ||
    fail "ansible-doc zelquist.firmware.$module"
done

echo "installed packages: $failed failed"
[ "$failed" = 0 ]
