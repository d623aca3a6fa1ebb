# End-to-end harness: each test script runs as root inside namespaces of its
# own, so the daemons' fixed paths, the system log and the network are the
# test's alone. Source it and enter first thing:
#
#   . "$(dirname "$0")/../lib/ns.sh"
#   ns_enter "$@"        # re-runs this script inside
#                        #   unshare --mount --net --pid --fork --mount-proc;
#                        # exit 77 (skipped) when that is not possible here
#                        # (not root, or no namespaces allowed); status 1
#                        # when a tool it needs is missing (tests/lib/need.sh)
#
# Inside, before the rest of the script runs:
#   - the network namespace has loopback up and nothing else, and /sys is
#     remounted to show it;
#   - tmpfs over /tmp, /run, /var/run (when not a link to /run) and /var/tmp;
#   - $NS_CONFIG, a file of the test, is bind-mounted at /etc/billing.conf;
#     it has mode 0640, as an installed one holding a password has (a test
#     of the warning about a wider mode chmods it);
#   - a system-log socket of the test sits at /dev/log (on a machine without
#     one, an overlay over /dev gives it a place; /dev/null and the rest work
#     as before); every message received is a line of $NS_SYSLOG:
#       daemon.info tolleth: Tollmark (Ethernet) network agent started
#   - $NS_WORK is the test's work directory, made under $TMPDIR (/tmp when
#     not set; $TOLLMARK_E2E_WORK instead when set) and bound back at its path
#     over the tmpfs, at most 80 characters long for the sockets in it
#     (mode 0700: a test whose servers run as another user opens it, as
#     galera.sh does for mysql). It is removed when the test passes or is
#     skipped and kept when it fails.
#   - in a chroot whose directory is not a mount point, the root is first
#     made one of this mount namespace (tests/lib/private_root.py), so that
#     the namespace's mounts stay private.
# Everything the test started is stopped by pid when the script exits (the
# harness owns the EXIT trap: do not replace it); the pid namespace ends
# whatever is left.
#
# Configuration and files:
#   ns_config [FILE]          contents of /etc/billing.conf from FILE or stdin
#   ns_wait_file PATH [SECS]  waits until PATH exists (default 10 s); 1 on time-out
#   ns_wait_no_file PATH [SECS]  waits until PATH is gone
#   ns_wait_grep FILE TEXT [SECS]  waits until FILE holds a line with TEXT (fixed)
# System log:
#   ns_wait_log TEXT [SECS]   waits for a line of $NS_SYSLOG holding TEXT (a
#                             fixed string) after the last ns_log_mark
#   ns_log_has TEXT           whether such a line is there now
#   ns_log_count TEXT         how many such lines
#   ns_log_mark               later waits and checks see only newer lines
#   ns_log_lines              the lines after the mark
# Processes:
#   ns_start NAME CMD...      runs the program CMD in the background, its output
#                             in $NS_WORK/NAME.out and NAME.err; NS_PID = its
#                             pid; returns once CMD runs (not a shell function)
#   ns_wait_exit PID [SECS]   waits for a started process to end; NS_STATUS =
#                             its exit status; 1 (and the process killed) on time-out
#   ns_stop PID [SIG] [SECS]  sends SIG (default TERM) to a started process,
#                             then as ns_wait_exit
#   ns_adopt PID              a process the test caused but did not start
#                             directly (a daemon that detached), stopped at the end
#   ns_wait_gone PID [SECS]   waits until such a process has ended (its status
#                             cannot be had: it is not our child)
#   ns_run_as UID CMD...      runs CMD with that uid and gid and no groups
# Network:
#   ns_veth A B               a veth pair A <-> B in this namespace, both up,
#                             IPv6 off on both ends; removed at the end
#   ns_peer NAME IF           moves IF into a new network namespace NAME
#                             (ip netns exec NAME ... runs there); removed at the end
# Checks:
#   ns_check DESC CMD...      runs CMD; ok or FAIL with DESC
#   ns_expect_eq DESC GOT WANT
#   ns_fail DESC              records a failure
#   ns_done                   prints what failed (with the system log) and
#                             exits 0 when nothing did, 1 otherwise
#
# Traffic goes only to 127.0.0.0/8 and to the interfaces made here: the test's
# network namespace reaches nothing else.

_ns_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$_ns_lib_dir/need.sh"

ns_enter() {
  if [ "${NS_INSIDE:-}" = 1 ]; then
    _ns_setup || { echo "ns.sh: setting up the namespace failed" >&2; exit 1; }
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: end-to-end tests need root"; exit 77
  fi
  need_tools unshare mount ip python3 setpriv
  local denied
  if ! denied=$(unshare --mount --net --pid --fork --propagation unchanged true 2>&1); then
    echo "skipped: no namespaces may be made here ($denied)"; exit 77
  fi
  local base
  base=$(cd "${TOLLMARK_E2E_WORK:-${TMPDIR:-/tmp}}" && pwd -P) || exit 1
  local name
  name=$(basename "$0" .sh)
  NS_WORK=$(mktemp -d "$base/e2e.${name%.test}.XXXXXX") || exit 1
  # The system-log socket and the servers' sockets lie in the work
  # directory, and a socket's path has at most 107 bytes.
  if [ "${#NS_WORK}" -gt "$_NS_WORK_MAX" ]; then
    rmdir "$NS_WORK"
    echo "ns.sh: the work directory $NS_WORK is longer than $_NS_WORK_MAX characters, too long for the" \
      "sockets in it: set TMPDIR to a shorter directory" >&2
    exit 1
  fi
  local -a enter=(unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private)
  if ! _ns_root_is_mount_point; then
    # A chroot into a directory that is not a mount point of its own.
    enter=(unshare --mount --propagation unchanged python3 "$_ns_lib_dir/private_root.py" "${enter[@]}")
  fi
  local rc=0
  NS_INSIDE=1 NS_WORK=$NS_WORK "${enter[@]}" bash "$0" "$@" || rc=$?
  if [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ]; then
    rm -rf "$NS_WORK"
  else
    echo "ns.sh: kept the work directory $NS_WORK" >&2
  fi
  exit "$rc"
}

# The longest work directory: the sockets in it add up to 25 characters
# (a cluster node's galera/node1/mysqld.sock).
_NS_WORK_MAX=80

_ns_root_is_mount_point() {
  awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo 2>/dev/null
}

# --- set-up inside the namespaces -------------------------------------------

NS_STARTED=()
NS_ADOPTED=()
NS_VETHS=()
NS_PEERS=()
NS_FAILED=()
NS_LOG_MARK=0
NS_SINK_PID=

_ns_setup() {
  export NS_WORK
  NS_CONFIG=$NS_WORK/billing.conf
  NS_SYSLOG=$NS_WORK/syslog
  : >"$NS_CONFIG"
  chmod 640 "$NS_CONFIG"
  : >"$NS_SYSLOG"
  NS_MAIN_PID=$BASHPID
  trap _ns_cleanup EXIT

  ip link set lo up || return 1
  # sysfs shows the network namespace of its mounter: /sys/class/net (which
  # libpcap lists devices from) must show this one's.
  mount -t sysfs sysfs /sys || return 1

  _ns_dev_log || return 1
  _ns_etc_config || return 1

  _ns_cover_daemon_dirs || return 1

  python3 "$_ns_lib_dir/syslog_sink.py" "$NS_WORK/log.sock" "$NS_SYSLOG" "$NS_WORK/sink.ready" \
    </dev/null >"$NS_WORK/sink.err" 2>&1 &
  NS_SINK_PID=$!
  if ! ns_wait_file "$NS_WORK/sink.ready" 10; then
    cat "$NS_WORK/sink.err" >&2
    return 1
  fi
  mount --bind "$NS_WORK/log.sock" /dev/log || return 1
  export NS_CONFIG NS_SYSLOG
}

# A place at /dev/log for the test's socket. /dev is a devtmpfs, shared with
# the host whatever the mount namespace, so nothing may be created in it; on a
# machine without /dev/log an overlay over it takes the new name, and the
# mounts under /dev (pts, shm, ...) are carried over.
_ns_dev_log() {
  if [ -S /dev/log ] && [ ! -L /dev/log ]; then return 0; fi
  local host_dev=$NS_WORK/.host-dev
  mkdir -p "$host_dev" "$NS_WORK/.dev-up" "$NS_WORK/.dev-work"
  mount --rbind /dev "$host_dev" || return 1
  local submounts
  submounts=$(awk '$5 ~ "^/dev/" { print $5 }' /proc/self/mountinfo | sort -u)
  mount -t overlay overlay \
    -o "lowerdir=/dev,upperdir=$NS_WORK/.dev-up,workdir=$NS_WORK/.dev-work" /dev || return 1
  local mp
  for mp in $submounts; do
    [ -d "$host_dev/${mp#/dev/}" ] || continue
    mkdir -p "$mp" 2>/dev/null
    mount --bind "$host_dev/${mp#/dev/}" "$mp" || return 1
  done
  rm -f /dev/log
  touch /dev/log
}

# /etc/billing.conf: bound over when the machine has one, else given a place
# by an overlay over /etc.
_ns_etc_config() {
  if [ ! -f /etc/billing.conf ] || [ -L /etc/billing.conf ]; then
    mkdir -p "$NS_WORK/.etc-up" "$NS_WORK/.etc-work"
    mount -t overlay overlay \
      -o "lowerdir=/etc,upperdir=$NS_WORK/.etc-up,workdir=$NS_WORK/.etc-work" /etc || return 1
    rm -f /etc/billing.conf
    touch /etc/billing.conf
  fi
  mount --bind "$NS_CONFIG" /etc/billing.conf
}

# tmpfs over the daemons' fixed directories. The test's own tree (work
# directory, sources, programs) stays where it is even when it lies under one
# of them, as a checkout in /tmp does: each such directory is held open
# before it is covered and bound back at its path afterwards.
_ns_cover_daemon_dirs() {
  local -a keep=() fds=()
  local p fd i
  for p in "$NS_WORK" "$_ns_lib_dir/../.." "${TOLLMARK_SOURCE:-}" "${TOLLMARK_BIN:-}" "${TOLLMARK_FIXTURES:-}"; do
    [ -n "$p" ] && [ -d "$p" ] || continue
    p=$(cd "$p" && pwd -P)
    case "$p/" in
      /tmp/*|/run/*|/var/tmp/*|/var/run/*)
        exec {fd}<"$p"
        keep+=("$p")
        fds+=("$fd") ;;
    esac
  done
  mount -t tmpfs -o mode=1777 tmpfs /tmp || return 1
  mount -t tmpfs -o mode=0755 tmpfs /run || return 1
  if [ ! -L /var/run ]; then mount -t tmpfs -o mode=0755 tmpfs /var/run || return 1; fi
  mount -t tmpfs -o mode=1777 tmpfs /var/tmp || return 1
  for i in "${!keep[@]}"; do
    mkdir -p "${keep[$i]}"
    # --no-canonicalize: the descriptor's link must not be resolved to its
    # (now covered) path name.
    mount --no-canonicalize --bind "/proc/$BASHPID/fd/${fds[$i]}" "${keep[$i]}" || return 1
    eval "exec ${fds[$i]}<&-"
  done
}

_ns_cleanup() {
  local rc=$? pid
  # A child shell killed between fork and exec runs the inherited trap: the
  # clean-up belongs to the test's own shell alone.
  [ "$BASHPID" = "$NS_MAIN_PID" ] || return "$rc"
  for pid in "${NS_STARTED[@]}" "${NS_ADOPTED[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  local dev
  for dev in "${NS_VETHS[@]}"; do ip link del "$dev" 2>/dev/null; done
  for dev in "${NS_PEERS[@]}"; do ip netns del "$dev" 2>/dev/null; done
  if [ -n "$NS_SINK_PID" ]; then
    kill "$NS_SINK_PID" 2>/dev/null
    wait "$NS_SINK_PID" 2>/dev/null
  fi
  exit "$rc"
}

# --- configuration and files -------------------------------------------------

ns_config() {
  # Rewritten in place: the bind mount holds this very file.
  if [ $# -gt 0 ]; then cat "$1" >"$NS_CONFIG"; else cat >"$NS_CONFIG"; fi
}

# _ns_poll SECS CMD...: runs CMD every 20 ms until it succeeds, at most SECS.
_ns_poll() {
  local secs=$1; shift
  local tries=$(( secs * 50 )) i
  for (( i = 0; i <= tries; i++ )); do
    "$@" && return 0
    sleep 0.02
  done
  return 1
}

_ns_present() { [ -e "$1" ] || [ -L "$1" ]; }
_ns_absent() { ! _ns_present "$1"; }
ns_wait_file() { _ns_poll "${2:-10}" _ns_present "$1"; }
ns_wait_no_file() { _ns_poll "${2:-10}" _ns_absent "$1"; }
_ns_holds() { grep -qF -- "$2" "$1" 2>/dev/null; }
ns_wait_grep() { _ns_poll "${3:-10}" _ns_holds "$1" "$2"; }

# --- system log ----------------------------------------------------------------

ns_log_lines() { tail -n "+$(( NS_LOG_MARK + 1 ))" "$NS_SYSLOG"; }
# Returns once the sink has written every message sent to /dev/log before
# this call (a datagram socket keeps its senders' order): what a process
# that has ended logged is then in the log, however busy the machine.
_NS_SYNCS=0
ns_log_sync() {
  [ -n "${NS_SINK_PID:-}" ] && [ -S "$NS_WORK/log.sock" ] || return 0
  _NS_SYNCS=$(( _NS_SYNCS + 1 ))
  python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(sys.argv[1].encode(), sys.argv[2])' \
    "ns.sh-sync $_NS_SYNCS" "$NS_WORK/log.sock" 2>/dev/null || return 0
  _ns_poll 10 _ns_synced "$_NS_SYNCS"
}
_ns_synced() { [ "$(cat "$NS_SYSLOG.sync" 2>/dev/null)" = "$1" ]; }
ns_log_has() { ns_log_lines | grep -qF -- "$1"; }
ns_log_count() { ns_log_lines | grep -cF -- "$1"; }
ns_log_mark() { NS_LOG_MARK=$(wc -l <"$NS_SYSLOG"); }
ns_wait_log() { _ns_poll "${2:-10}" ns_log_has "$1"; }

# --- processes -----------------------------------------------------------------

# Returns once the child has executed CMD: until then it is a copy of this
# shell, and a signal sent to it would reach the shell's traps, not CMD.
_ns_execed() { ! cmp -s "/proc/$1/cmdline" "/proc/$NS_MAIN_PID/cmdline" 2>/dev/null; }

ns_start() {
  local name=$1; shift
  "$@" </dev/null >"$NS_WORK/$name.out" 2>"$NS_WORK/$name.err" &
  NS_PID=$!
  NS_STARTED+=("$NS_PID")
  _ns_poll 5 _ns_execed "$NS_PID"
}

_ns_running() { kill -0 "$1" 2>/dev/null; }
_ns_ended() { ! kill -0 "$1" 2>/dev/null; }

ns_wait_exit() {
  local pid=$1 secs=${2:-10}
  NS_STATUS=
  if ! _ns_poll "$secs" _ns_ended "$pid"; then
    echo "ns.sh: process $pid still running after ${secs}s, killed" >&2
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 1
  fi
  wait "$pid"
  NS_STATUS=$?
  ns_log_sync
  return 0
}

ns_stop() {
  local pid=$1 sig=${2:-TERM} secs=${3:-10}
  kill -"$sig" "$pid" 2>/dev/null
  ns_wait_exit "$pid" "$secs"
}

ns_adopt() { NS_ADOPTED+=("$1"); }
ns_wait_gone() { _ns_poll "${2:-10}" _ns_ended "$1"; }

ns_run_as() {
  local uid=$1; shift
  setpriv --reuid="$uid" --regid="$uid" --clear-groups -- "$@"
}

# --- network -------------------------------------------------------------------

_ns_ipv6_off() {
  local f=/proc/sys/net/ipv6/conf/$1/disable_ipv6
  if [ -e "$f" ]; then echo 1 >"$f"; fi
}

ns_veth() {
  local a=$1 b=$2
  ip link add "$a" type veth peer name "$b" || return 1
  NS_VETHS+=("$a")
  _ns_ipv6_off "$a"
  _ns_ipv6_off "$b"
  ip link set "$a" up && ip link set "$b" up
}

ns_peer() {
  local name=$1 dev=$2
  ip netns add "$name" || return 1
  NS_PEERS+=("$name")
  ip link set "$dev" netns "$name" || return 1
  ip netns exec "$name" sh -c "
    ip link set lo up
    f=/proc/sys/net/ipv6/conf/$dev/disable_ipv6; [ -e \$f ] && echo 1 >\$f
    ip link set $dev up"
}

# --- checks --------------------------------------------------------------------

ns_fail() {
  NS_FAILED+=("$1")
  echo "FAIL - $1"
}

ns_check() {
  local desc=$1; shift
  if "$@"; then echo "ok - $desc"; else ns_fail "$desc"; fi
}

ns_expect_eq() {
  if [ "$2" = "$3" ]; then
    echo "ok - $1"
  else
    ns_fail "$1"
    printf '  got:  %s\n  want: %s\n' "$2" "$3"
  fi
}

ns_done() {
  if [ "${#NS_FAILED[@]}" -eq 0 ]; then exit 0; fi
  echo "failed:"
  printf '  %s\n' "${NS_FAILED[@]}"
  echo "system log:"
  sed 's/^/  /' "$NS_SYSLOG"
  exit 1
}
