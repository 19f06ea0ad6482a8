#!/bin/sh
# Installs what building, testing and running need on Debian 12; does
# nothing when everything is already there.
set -eu
packages="cmake make g++ clang libclang-rt-14-dev libgtest-dev iproute2 util-linux tftpd-hpa tftp-hpa curl
  qt6-base-dev libgl-dev fonts-dejavu-core xvfb xauth time libssl-dev nlohmann-json3-dev"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
echo "installing:$missing"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
# The tests start their own TFTP server inside a private network namespace;
# do not leave the packaged one listening on this machine.
case "$missing" in
  *tftpd-hpa*) $sudo service tftpd-hpa stop >/dev/null 2>&1 || true ;;
esac
