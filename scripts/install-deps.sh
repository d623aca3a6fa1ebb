#!/usr/bin/env bash
# Installs what Tollmark needs on a Debian 12 machine, only what is missing.
#   scripts/install-deps.sh          build and run-time packages
#   scripts/install-deps.sh --test   also everything the tests and benchmarks use
set -eu

packages="build-essential cmake pkg-config libpcap-dev libdbi-dev libdbd-mysql libnetfilter-conntrack-dev"
if [ "${1:-}" = "--test" ]; then
  packages="$packages clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
    mariadb-server mariadb-client galera-4 rsync softflowd tcpreplay pmacct nfdump tshark tcpdump
    iproute2 util-linux python3 python3-scapy procps psmisc groff man-db dpkg-dev systemd file
    nftables conntrack prometheus"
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
  # promtool, which checks the agents' metrics files, comes only with the
  # Prometheus server, whose package enables its service: installed here for
  # the tests, it is disabled again, so the next boot does not start it.
  case " $missing " in
    *" prometheus "*) systemctl disable --quiet prometheus.service ;;
  esac
fi
