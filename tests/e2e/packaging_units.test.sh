#!/usr/bin/env bash
# The systemd units, as installed, pass systemd-analyze verify: every key is
# known and valid, the programs they start exist, the manual pages they name
# are there. The units are checked from a copy that points into the staged
# install, since the programs are not installed on this machine.
set -eu
. "$TOLLMARK_SOURCE/tests/e2e/packaging_lib.sh"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze missing"; exit 77; }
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
