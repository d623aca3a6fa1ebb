#!/usr/bin/env bash
# Installs what Tollmark needs on a Debian 12 machine, only what is missing.
#   scripts/install-deps.sh          build and run-time packages
#   scripts/install-deps.sh --test   also everything the tests and benchmarks use
set -eu

packages="build-essential cmake pkg-config libpcap-dev libdbi-dev libdbd-mysql file dpkg-dev"
if [ "${1:-}" = "--test" ]; then
  packages="$packages clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
    mariadb-server mariadb-client softflowd tcpreplay pmacct nfdump iproute2 util-linux
    python3 python3-seccomp procps psmisc groff man-db systemd lintian"
fi

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing (run this script as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The MariaDB package must not start a system server: the tests run their own.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get install -y -qq --no-install-recommends $missing
fi
