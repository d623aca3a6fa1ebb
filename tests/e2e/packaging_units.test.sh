#!/usr/bin/env bash
# The systemd units, as installed, pass systemd-analyze verify: every key is
# known and valid, the programs they start exist, the manual pages they name
# are there; systemd rates each service's exposure at most 5.0. The units
# are checked from a copy that points into the staged install, since the
# programs are not installed on this machine.
set -eu
. "$TOLLMARK_SOURCE/tests/e2e/packaging_lib.sh"
need_tools systemd-analyze
pkg_tmpdir
stage=$TMP/stage
pkg_stage "$stage"
units=$TMP/units
mkdir -p "$units"
for u in "$stage$PREFIX"/lib/systemd/system/*; do
  sed "s|$PREFIX/sbin/|$stage$PREFIX/sbin/|g" "$u" >"$units/$(basename "$u")"
done

# verify reports bad keys and values as messages, with status 0: any output fails.
out=$(cd "$units" && MANPATH=$stage$PREFIX/share/man systemd-analyze verify \
        ./tolleth.service ./tollflow.service ./compressor.service ./compressor.timer 2>&1) \
  || pkg_fail "systemd-analyze verify failed: $out"
[ -z "$out" ] || pkg_fail "systemd-analyze verify: $out"

# The sandbox: systemd's own rating of each service, as installed, is at
# most 5.0 ("OK" or better), and no unit keeps a capability or an address
# family more than its program needs (packaging_sandbox runs each under its
# unit's limits).
if systemd-analyze security --help 2>&1 | grep -q -- '--offline'; then
  for u in tolleth tollflow compressor; do
    out=$(cd "$units" && systemd-analyze security --offline=yes "./$u.service" 2>&1)
    level=$(sed -n "s/.*Overall exposure level for $u.service: \([0-9.]*\).*/\1/p" <<<"$out")
    [ -n "$level" ] || pkg_fail "$u.service: no exposure level: $out"
    awk -v l="$level" 'BEGIN { exit !(l <= 5.0) }' || pkg_fail "$u.service: exposure $level, more than 5.0"
    echo "$u.service: exposure $level"
  done
else
  echo "systemd-analyze has no --offline: exposure not rated"
fi
caps() { sed -n 's/^CapabilityBoundingSet=//p' "$units/$1.service"; }
[ "$(caps tolleth)" = "CAP_NET_RAW CAP_NET_ADMIN" ] || pkg_fail "tolleth.service keeps capabilities: $(caps tolleth)"
[ "$(caps tollflow)" = "CAP_NET_BIND_SERVICE" ] || pkg_fail "tollflow.service keeps capabilities: $(caps tollflow)"
[ -z "$(caps compressor)" ] && grep -qx 'CapabilityBoundingSet=' "$units/compressor.service" \
  || pkg_fail "compressor.service keeps capabilities: $(caps compressor)"
# The agents run as the package's user, never as root: tolleth with the two
# capabilities of its capture as ambient ones, tollflow with none (a drop-in
# gives it CAP_NET_BIND_SERVICE for a port below 1024).
for u in tolleth tollflow; do
  grep -qx 'User=tollmark' "$units/$u.service" && grep -qx 'Group=tollmark' "$units/$u.service" \
    || pkg_fail "$u.service does not run as the user tollmark"
done
[ "$(sed -n 's/^AmbientCapabilities=//p' "$units/tolleth.service")" = "CAP_NET_RAW CAP_NET_ADMIN" ] \
  || pkg_fail "tolleth.service: ambient capabilities are not CAP_NET_RAW CAP_NET_ADMIN"
! grep -q '^AmbientCapabilities=' "$units/tollflow.service" || pkg_fail "tollflow.service keeps an ambient capability"
grep -qx 'RestrictAddressFamilies=AF_PACKET AF_NETLINK AF_UNIX AF_INET AF_INET6' "$units/tolleth.service" \
  || pkg_fail "tolleth.service: families for capture, netlink, log and database"

# What the stop and the reload rely on.
for u in tolleth tollflow; do
  f=$units/$u.service
  grep -qx 'KillMode=mixed' "$f" || pkg_fail "$u.service: SIGTERM must go to the agent alone"
  grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$f" || pkg_fail "$u.service: no reload by SIGHUP"
  grep -q '^Restart=' "$f" || pkg_fail "$u.service: no restart"
done
grep -q "^ExecStart=.*/tolleth -D" "$units/tolleth.service" || pkg_fail "tolleth.service must keep the agent in the foreground"
grep -qx 'Type=oneshot' "$units/compressor.service" || pkg_fail "compressor.service is not a one-shot run"
grep -q '^OnCalendar=' "$units/compressor.timer" || pkg_fail "compressor.timer has no calendar"
echo "units verified"
