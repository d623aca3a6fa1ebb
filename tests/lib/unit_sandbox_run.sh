#!/usr/bin/env bash
# Runs a program under the limits of its systemd service unit, without a
# service manager, in a mount namespace of its own inside the test's:
#
#   unit_sandbox_run.sh UNIT CMD...
#
#  - ProtectSystem=strict: every mount is read-only but /dev, /proc, the
#    paths the unit leaves writable (ReadWritePaths=, its StateDirectory=
#    and LogsDirectory= under /var/lib and /var/log, /tmp and /var/tmp with
#    PrivateTmp=: the test's namespaces give those tmpfs of their own);
#    ProtectKernelTunables=yes makes /sys read-only as well;
#  - ProtectProc= and ProcSubset=: a /proc mounted with hidepid= and subset=;
#  - CapabilityBoundingSet=, NoNewPrivileges=, User=, Group= and
#    AmbientCapabilities=: setpriv (the user must exist);
#  - SystemCallFilter=, SystemCallErrorNumber=, RestrictAddressFamilies= and
#    MemoryDenyWriteExecute=: a seccomp filter (unit_sandbox.py).
# Not applied here: PrivateDevices=, PrivateUsers=, ProtectHome= and the
# namespace, realtime and personality restrictions.
#
# The writable paths must exist. CMD runs in the process that ran this
# script (each step execs the next), so its pid is the one the caller
# started.
set -eu
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
py=/usr/bin/python3
sandbox=$here/unit_sandbox.py

if [ "${1:-}" != --inside ]; then
  exec unshare --mount --propagation private -- bash "${BASH_SOURCE[0]}" --inside "$@"
fi
shift
unit=$1; shift

# Each writable path is bound onto itself with what is mounted below it: a
# checkout under /tmp, say, has its trees bound back there by the test's
# namespace, and a bind without them would hide the unit file and this
# helper. What is mounted below a writable path is not writable itself: the
# loop below makes it read-only like the rest.
mapfile -t writable < <("$py" "$sandbox" writable "$unit")
for p in "${writable[@]}"; do
  [ -d "$p" ] || { echo "unit_sandbox_run.sh: $p (writable in $unit) does not exist" >&2; exit 1; }
  mount --rbind "$p" "$p"
done

under_writable() {
  local p
  for p in "${writable[@]}"; do
    case "$1/" in "$p"/?*) return 0 ;; esac
  done
  return 1
}

is_writable() {
  local p
  for p in "${writable[@]}"; do
    [ "$1" = "$p" ] && return 0
  done
  return 1
}

if grep -qx 'ProtectSystem=strict' "$unit"; then
  # Mount points as /proc/self/mountinfo writes them (blanks as \040).
  while read -r mp; do
    mp=$(printf '%b' "$mp")
    case "$mp/" in /proc/*|/dev/*|/sys/*) continue ;; esac
    is_writable "$mp" && continue
    # Below a writable path a mount may be covered by a later one (a
    # checkout's work tree under its source tree, both bound back under
    # /tmp): it cannot be remounted, and what shows at its path belongs to
    # the covering mount, made read-only itself.
    mount -o remount,bind,ro "$mp" 2>/dev/null || under_writable "$mp" || mount -o remount,bind,ro "$mp"
  done < <(awk '{ print $5 }' /proc/self/mountinfo | sort -u)
fi
if grep -qx 'ProtectKernelTunables=yes' "$unit"; then
  mount -o remount,bind,ro /sys
fi
proc_options=$("$py" "$sandbox" proc-options "$unit")
if [ -n "$proc_options" ]; then
  mount -t proc -o "$proc_options" proc /proc
fi

mapfile -t identity < <("$py" "$sandbox" identity "$unit")
[ "${#identity[@]}" -gt 0 ] || identity=(--inh-caps=-all)
exec setpriv --bounding-set="$("$py" "$sandbox" bounding-set "$unit")" "${identity[@]}" \
  --no-new-privs -- "$py" "$sandbox" exec "$unit" "$@"
