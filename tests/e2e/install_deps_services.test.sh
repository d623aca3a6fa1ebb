#!/usr/bin/env bash
# scripts/install-deps.sh leaves no service enabled that it did not find
# enabled: a unit that a package's install enables is disabled again, one
# that was enabled before stays so, also when the install fails; while the
# packages install, none may start a service. No package is installed here:
# apt-get and dpkg-query are the test's own, the first enabling units as a
# Debian package's postinst does, and the unit directories and /usr/sbin are
# overlays of this namespace, so the machine's services stay as they are.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
need_tools systemctl
W=$NS_WORK

overlay() {
  mkdir -p "$W/.overlay$1/up" "$W/.overlay$1/work"
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$W/.overlay$1/up,workdir=$W/.overlay$1/work" "$1"
}
mkdir -p /etc/systemd/system 2>/dev/null
for d in /etc/systemd/system /usr/lib/systemd/system /usr/sbin; do
  ns_check "overlay over $d" overlay "$d"
done
# The machine's own policy-rc.d, if any, is hidden here; the cases bring
# their own where they need one.
rm -f /usr/sbin/policy-rc.d
for u in tmprobe-old tmprobe-new; do
  printf '[Unit]\nDescription=%s\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' \
    "$u" >"/usr/lib/systemd/system/$u.service"
done
systemctl --no-reload --quiet enable tmprobe-old.service
enabled() { [ "$(systemctl is-enabled "$1" 2>/dev/null)" = enabled ]; }
ns_check "the unit enabled before is enabled" enabled tmprobe-old.service

# The test's package tools: one package of the build set is missing; its
# install enables both units, notes whether services may start, and ends
# with $APT_STATUS.
bin=$W/bin
mkdir -p "$bin"
cat >"$bin/dpkg-query" <<'TOOL'
#!/bin/sh
for a; do p=$a; done
[ "$p" = "$DEPS_MISSING" ] && { echo "unknown ok not-installed"; exit 0; }
printf 'install ok installed'
TOOL
cat >"$bin/apt-get" <<'TOOL'
#!/bin/sh
echo "apt-get $*" >>"$NS_WORK/apt.log"
[ "$1" = update ] && exit 0
/usr/sbin/policy-rc.d tmprobe-new.service start; echo "policy $?" >>"$NS_WORK/apt.log"
systemctl --no-reload --quiet enable tmprobe-new.service tmprobe-old.service
exit "${APT_STATUS:-0}"
TOOL
chmod +x "$bin/dpkg-query" "$bin/apt-get"

deps() {
  : >"$W/apt.log"
  PATH=$bin:$PATH APT_STATUS=$1 DEPS_MISSING=$2 "$TOLLMARK_SOURCE/scripts/install-deps.sh" >"$W/deps.out" 2>&1
}
own_policy='#!/bin/sh
# the machine'"'"'s own
exit 101'
# Cases: apt-get's status, whether a policy-rc.d is there before, what.
for case in "0 no an install" "100 no a failed install" "0 yes an install beside a policy-rc.d"; do
  read -r status policy what <<<"$case"
  if [ "$policy" = yes ]; then printf '%s\n' "$own_policy" >/usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d; fi
  systemctl --no-reload --quiet disable tmprobe-new.service
  deps "$status" file
  ns_expect_eq "$what: the script ends with apt-get's status" "$?" "$status"
  ns_check "$what: the missing package was installed" grep -q 'install .*file' "$W/apt.log"
  ns_check "$what: no service could start during the install" grep -qx 'policy 101' "$W/apt.log"
  ns_check "$what: the unit it enabled is disabled again" bash -c '! systemctl is-enabled --quiet tmprobe-new.service'
  ns_check "$what: the script said so" grep -q 'disabling tmprobe-new.service' "$W/deps.out"
  ns_check "$what: the unit enabled before stays enabled" enabled tmprobe-old.service
  if [ "$policy" = yes ]; then
    ns_expect_eq "$what: the policy-rc.d there stays" "$(cat /usr/sbin/policy-rc.d 2>&1)" "$own_policy"
  else
    ns_check "$what: the script's own policy-rc.d is gone" test ! -e /usr/sbin/policy-rc.d
  fi
done

# Nothing missing: nothing installed, and a unit enabled by hand stays so.
systemctl --no-reload --quiet enable tmprobe-new.service
deps 0 ""
ns_expect_eq "nothing missing: status 0" "$?" 0
ns_expect_eq "nothing missing: apt-get not called" "$(cat "$W/apt.log")" ""
ns_check "nothing missing: the units stay enabled" enabled tmprobe-new.service
ns_done
