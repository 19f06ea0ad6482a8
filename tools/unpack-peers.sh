#!/bin/sh
# SPDX-License-Identifier: MIT
# Unpacks atftpd and atftp, test and benchmark peers, from their Debian
# packages into build/peers/root without installing them (installing atftpd
# would replace tftpd-hpa). The tests find atftpd there, or where
# $ZELQUIST_ATFTPD points.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
peers=$here/build/peers
mkdir -p "$peers"
cd "$peers"
[ -x root/usr/sbin/atftpd ] && [ -x root/usr/bin/atftp ] && exit 0
apt-get download atftpd atftp
for deb in atftpd_*.deb atftp_*.deb; do dpkg-deb -x "$deb" root; done
