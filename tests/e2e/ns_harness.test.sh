#!/usr/bin/env bash
# The namespace harness itself: every other end-to-end test relies on what it
# sets up, so a harness that leaked onto the host or lost log lines would let
# them pass or fail for the wrong reason.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

# Configuration: ours at the fixed path, rewritten in place.
printf 'logfile /var/tmp/a.log\n' | ns_config
ns_expect_eq "config at /etc/billing.conf" "$(cat /etc/billing.conf)" "logfile /var/tmp/a.log"
printf 'logfile /var/tmp/b.log\n' | ns_config
ns_expect_eq "config rewritten in place" "$(cat /etc/billing.conf)" "logfile /var/tmp/b.log"

# Fixed daemon directories: empty, private and writable.
# (/run/mount is mount(8)'s own bookkeeping of the mounts just made; a test
# tree that lies under one of them is bound back at its path.)
kept_tops() {
  local p
  for p in "$NS_WORK" "${TOLLMARK_BIN:-}" "$(dirname "$0")"; do
    [ -n "$p" ] || continue
    p=$(cd "$p" && pwd -P)
    case "$p" in "$1"/*) p=${p#"$1"/}; echo "${p%%/*}" ;; esac
  done
}
for d in /tmp /run /var/run /var/tmp; do
  ns_expect_eq "$d starts empty" "$(ls -A "$d" | grep -vxF -e mount $(kept_tops "$d" | sed 's/^/-e /'))" ""
done
ns_check "the test's own tree stays visible" test -r "$0"
ns_check "the work directory stays writable" touch "$NS_WORK/probe"
for d in /tmp /run /var/run /var/tmp; do
  ns_check "$d is writable" touch "$d/probe"
done
ns_expect_eq "/tmp is a tmpfs" "$(stat -f -c %T /tmp)" "tmpfs"

# The device nodes programs need still work over the /dev overlay.
ns_check "/dev/null takes writes" sh -c 'echo x >/dev/null'
ns_expect_eq "/dev/zero reads zeros" "$(head -c 3 /dev/zero | od -An -tx1 | tr -d ' ')" "000000"

# System log: levels and facilities as the sender chose them, one line each.
logger -u /dev/log -t harness -p daemon.err "first line"
logger -u /dev/log -t harness -p user.info "second line"
ns_check "daemon.err line received" ns_wait_log "daemon.err harness: first line" 5
ns_check "user.info line received" ns_wait_log "user.info harness: second line" 5
ns_log_mark
ns_expect_eq "the mark hides older lines" "$(ns_log_count 'first line')" "0"
ns_run_as 65534 logger -u /dev/log -t nobody -p daemon.info "from another user"
ns_check "a non-root sender reaches the socket" ns_wait_log "daemon.info nobody: from another user" 5
ns_expect_eq "runs as uid 65534" "$(ns_run_as 65534 id -u)" "65534"

# Network: loopback only, and a veth pair with IPv6 off on both ends.
ns_expect_eq "only loopback at start" "$(ip -o link show | awk -F': ' '{print $2}')" "lo"
ns_check "no route beyond loopback" sh -c '! ip route get 192.0.2.1 >/dev/null 2>&1'
ns_check "veth pair made" ns_veth tm0 tm1
ns_expect_eq "IPv6 off on tm0" "$(cat /proc/sys/net/ipv6/conf/tm0/disable_ipv6)" "1"
ns_expect_eq "IPv6 off on tm1" "$(cat /proc/sys/net/ipv6/conf/tm1/disable_ipv6)" "1"
ns_check "tm1 moved into a peer namespace" ns_peer peer tm1
# A raw broadcast frame of the local experimental EtherType: layer 2 only.
rx_before=$(cat /sys/class/net/tm0/statistics/rx_packets)
ip netns exec peer python3 -c '
import socket
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("tm1", 0))
s.send(b"\xff" * 6 + b"\x02\x00\x00\x00\x00\x01" + b"\x88\xb5" + bytes(46))'
rx_grew() { [ "$(cat /sys/class/net/tm0/statistics/rx_packets)" -gt "$rx_before" ]; }
ns_check "a frame crosses the pair" _ns_poll 5 rx_grew

# Processes: exit statuses of started ones, bounded waits, stop by pid.
ns_start quick sh -c 'exit 3'
ns_wait_exit "$NS_PID" 5
ns_expect_eq "exit status collected" "$NS_STATUS" "3"
ns_start sleeper sleep 60
ns_stop "$NS_PID" TERM 5
ns_expect_eq "stopped by TERM" "$NS_STATUS" "143"
never_appears() { ! ns_wait_file /tmp/never 0; }
ns_check "a missing file times out" never_appears
sh -c 'sleep 30 & echo $! >/tmp/detached.pid'
detached=$(cat /tmp/detached.pid)
ns_adopt "$detached"
kill "$detached"
ns_check "an adopted process is seen to end" ns_wait_gone "$detached" 5

ns_done
