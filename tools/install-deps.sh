#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what is missing on Debian 12, and nothing when everything is
# there already.
#   tools/install-deps.sh run       building and running the dialog and the CLI
#   tools/install-deps.sh package   that, and making the Debian packages
#   tools/install-deps.sh test      that, and building and running every test
set -eu
run="cmake make g++ qt6-base-dev libgl-dev libssl-dev nlohmann-json3-dev fonts-dejavu-core
  iproute2 util-linux"
package="$run dpkg-dev file"
test="$package git qt6-base-private-dev clang libclang-rt-14-dev libgtest-dev tftpd-hpa tftp-hpa strace curl xvfb xauth time
  shellcheck groff-base man-db lintian desktop-file-utils appstream fakeroot python3-jsonschema ansible-core
  pycodestyle pylint"
case "${1:-test}" in
  run) packages=$run ;;
  package) packages=$package ;;
  test) packages=$test ;;
  *) echo "usage: $0 run|package|test" >&2; exit 1 ;;
esac

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
echo "installing:$missing"
# What apt downloads and unpacks is shown as it goes: a first install takes
# minutes.
$sudo apt-get update -q
# shellcheck disable=SC2086 # one word a package
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
  -o Dpkg::Use-Pty=0 $missing

# The tests start their own TFTP server inside a private network namespace:
# the packaged one is stopped and kept from starting at boot, so nothing
# listens on this machine's port 69 because of us.
case " $missing " in
  *" tftpd-hpa "*)
    $sudo service tftpd-hpa stop >/dev/null 2>&1 || true
    $sudo update-rc.d tftpd-hpa disable >/dev/null
    if [ -d /run/systemd/system ]; then
      $sudo systemctl disable --now tftpd-hpa.service >/dev/null 2>&1
    fi
    ;;
esac
