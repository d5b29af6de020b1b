#!/usr/bin/env bash
# Installs the Debian packages the build needs; apt is skipped when they are
# all present already.
set -euo pipefail
# dpkg-dev and file: the package's Depends (dpkg-shlibdeps); groff-base: the
# manual-page check; libsqlite3-dev: the station's records; libpq-dev: its
# records on a server, and postgresql: the server its tests start;
# libcpp-httplib-dev: the station's status board, chromium: its browser test. The tool
# archives (scripts/dist.sh, check-dist.sh): the cross compilers, qemu-user
# to run what they built, dpkg-dev again for apt-get source, bzip2, make and
# tcl (tclsh) to make SQLite's one-file source from Debian's source package.
# The Arduino check (check-arduino.sh): the IDE, the builder, and a virtual
# display for the IDE.
pkgs=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libcjson-dev libssl-dev libsqlite3-dev libpq-dev postgresql libcpp-httplib-dev dpkg-dev file groff-base
  crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user bzip2 make tcl ca-certificates
  arduino arduino-builder xvfb xauth chromium)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
