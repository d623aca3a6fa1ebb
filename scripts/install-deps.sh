#!/usr/bin/env bash
# Installs what Tollmark needs on a Debian 12 machine, only what is missing.
#   scripts/install-deps.sh          build and run-time packages
#   scripts/install-deps.sh --test   also everything the tests and benchmarks use
set -eu

packages="build-essential cmake pkg-config libpcap-dev libdbi-dev libdbd-mysql libdbd-sqlite3 sqlite3 libnetfilter-conntrack-dev libcap-dev
  file dpkg-dev"
if [ "${1:-}" = "--test" ]; then
  packages="$packages clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
    mariadb-server mariadb-client galera-4 rsync softflowd tcpreplay pmacct nfdump tshark tcpdump
    iproute2 util-linux python3 python3-scapy python3-seccomp procps psmisc groff man-db systemd
    nftables conntrack prometheus lintian git chromium"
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
  # The packages must not start their servers (the tests run MariaDB,
  # nfdump and softflowd of their own), and must leave no service enabled
  # that was not enabled before: Debian enables a package's services when
  # it is installed, so they would start at the next boot. What was enabled
  # stays enabled; what the install enabled is disabled again, also when
  # the install fails half-way.
  own_policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
    own_policy=1
  fi
  enabled_units() {
    if command -v systemctl >/dev/null 2>&1; then
      systemctl list-unit-files --no-legend --no-pager --state=enabled 2>/dev/null | awk '{ print $1 }' | sort
    fi
  }
  enabled_before=$(enabled_units)
  restore_services() {
    local unit
    for unit in $(comm -13 <(echo "$enabled_before") <(enabled_units)); do
      echo "install-deps: disabling $unit, which the install enabled"
      systemctl --no-reload --quiet disable "$unit" || echo "install-deps: could not disable $unit" >&2
    done
    if [ -n "$own_policy" ]; then rm -f /usr/sbin/policy-rc.d; fi
  }
  trap restore_services EXIT
  apt-get install -y -qq --no-install-recommends $missing
fi
