#!/usr/bin/env bash
# tolleth's operator signals on a live interface: pausing and resuming the
# writing, the revision strings, stray signals, the configuration reread
# (a new device, a changed debug file, a broken file), the reopening of the
# capture, and the debug level steps of SIGUSR1 and SIGUSR2.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"

ns_veth tm0 tm1 && ns_peer peer1 tm1 || { ns_fail "first veth pair"; ns_done; }
ns_veth tm2 tm3 && ns_peer peer2 tm3 || { ns_fail "second veth pair"; ns_done; }
send_on() { ip netns exec "$1" $FRAMES send "$2"; }

# STATE, MISC and SIG.
flush_fresh
flush_config device tm0 flush 1 fdelay 60 debug 644
ns_start agent "$TOLLETH" -D
agent=$NS_PID
ns_check "capture open on tm0" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10
ns_check "a first flush" ns_wait_debug "[STATE] dump process finished, dump empty" 10

# Each operator signal is followed by SIGWINCH, whose line in the system log
# tells that the loop has handled what came before it.
revisions=0
handled() {
  revisions=$(( revisions + 1 ))
  kill -WINCH "$agent"
  _ns_poll 10 sh -c "[ \$(grep -c 'tolleth, revisions:' '$NS_SYSLOG') -ge $revisions ]"
}
signal() { kill -"$1" "$agent" && handled; }

# --- SIGWINCH ------------------------------------------------------------------

ns_check "SIGWINCH handled" handled
ns_expect_eq "SIGWINCH: the four revision strings in order" \
  "$(grep -A4 -F 'daemon.debug tolleth: tolleth, revisions:' "$NS_SYSLOG" | head -5)" \
'daemon.debug tolleth: tolleth, revisions:
$Revision: 1.15 $
$Revision: 1.8 $
$Revision: 1.14 $
$Revision: 1.8 $'

# --- SIGTSTP and SIGCONT -------------------------------------------------------

ns_check "SIGTSTP handled" signal TSTP
ns_check "SIGTSTP: logged" debug_has "[STATE] received SIGTSTP"
ns_check "SIGTSTP: flushes decline" \
  ns_wait_debug "[STATE] flushing delayed (writing == 0, lck == 0, may_write == 0)" 10
ns_check "SIGTSTP: the process is not stopped" test "$(awk '{print $3}' /proc/"$agent"/stat)" != T
send_on peer1 tm1 <<'FRAMES'
0 10.0.0.1 8.8.8.8 tcp 1025 80 len=100
0 10.0.0.1 8.8.8.8 tcp 1025 80 len=200
FRAMES
paused_flushes() { [ "$(debug_count '[STATE] flushing delayed (writing == 0, lck == 0, may_write == 0)')" -ge "$1" ]; }
before=$(debug_count '[STATE] flushing delayed (writing == 0, lck == 0, may_write == 0)')
ns_check "SIGTSTP: later flushes decline too" _ns_poll 10 paused_flushes $(( before + 2 ))
ns_check "SIGTSTP: no dump meanwhile" test ! -e "$DUMP"
ns_check "SIGCONT handled" signal CONT
ns_check "SIGCONT: logged" debug_has "[STATE] received SIGCONT"
ns_check "SIGCONT: the next flush dumps what was counted while paused" \
  ns_wait_grep "$DUMP" "10.0.0.1" 10

# --- stray signals ---------------------------------------------------------------

ns_check "SIGPIPE handled" signal PIPE
ns_check "SIGQUIT handled" signal QUIT
ns_expect_eq "SIGPIPE: a debug line" "$(debug_count '[SIG  ] got signal 13, ignoring')" "1"
ns_expect_eq "SIGQUIT: a debug line" "$(debug_count '[SIG  ] got signal 3, ignoring')" "1"
ns_check "stray signals: the agent runs on" kill -0 "$agent"

# --- SIGABRT: the capture is reopened --------------------------------------------

ns_check "SIGABRT handled" signal ABRT
ns_check "SIGABRT: logged" debug_has "[STATE] reopening socket"
ns_expect_eq "SIGABRT: capture reopened" "$(debug_count '[MISC ] tm0 set to promiscous mode')" "2"
ns_check "SIGABRT: the agent runs on" kill -0 "$agent"

# --- SIGHUP: a new device line, a new debug file ---------------------------------

# A second "device" line: the capture follows the last one. The debug file
# named by the new file is not opened: the debug log stays the one of the start.
cat >"$NS_WORK/second.conf" <<CONF
logfile $TEXT_LOG
dumpfile $DUMP
debugfile $NS_WORK/other-debug.log
debug 644
headers eth 14 1
device tm0
device tm2
segment 10.0.0.0 255.0.0.0
writemode file
flush 1
fdelay 60
CONF
ns_config "$NS_WORK/second.conf"
ns_check "SIGHUP handled" signal HUP
ns_check "SIGHUP: logged" debug_has "[STATE] received SIGHUP, rereading config"
ns_check "SIGHUP: capture on the new last device" debug_has "[MISC ] tm2 set to promiscous mode"
ns_check "SIGHUP: the other debug file is not opened" test ! -e "$NS_WORK/other-debug.log"
send_on peer2 tm3 <<'FRAMES'
0 1.1.1.1 10.0.0.2 udp 53 5353 len=250
0 1.1.1.1 10.0.0.2 udp 53 5353 len=300
FRAMES
ns_check "SIGHUP: frames of the new device counted under its name" \
  ns_wait_grep "$DUMP" $'\ttm2\t' 10
ns_check "SIGHUP: the table was kept" grep -q "10.0.0.1" "$DUMP"

# --- SIGHUP with a broken file: everything stays ----------------------------------

printf 'logfile %s\ndumpfile %s\nheaders eth 14 1\ndevice tm0\nsegment 10.0.0.0\n' \
  "$TEXT_LOG" "$DUMP" | ns_config
ns_log_mark
ns_check "broken SIGHUP handled" signal HUP
ns_check "broken SIGHUP: the failure is logged" \
  ns_log_has "daemon.err tolleth: rereading /etc/billing.conf failed, keeping the previous configuration"
ns_check "broken SIGHUP: the error line says why" \
  ns_log_has "daemon.err tolleth: error reading config file /etc/billing.conf: segment needs a network number and a netmask in line 5"
ns_check "broken SIGHUP: the agent runs on" kill -0 "$agent"
ns_expect_eq "broken SIGHUP: the capture was not reopened" \
  "$(debug_count '[MISC ] tm2 set to promiscous mode')" "1"
send_on peer2 tm3 <<'FRAMES'
0 1.1.1.3 10.0.0.3 udp 53 5353 len=250
0 1.1.1.3 10.0.0.3 udp 53 5353 len=350
FRAMES
ns_check "broken SIGHUP: still capturing on tm2 with the old settings" \
  ns_wait_grep "$DUMP" "10.0.0.3" 10

# --- SIGUSR1 and SIGUSR2 -----------------------------------------------------------

# From 511 (bits 0 to 8): the first SIGUSR1 gives 512, SIG alone, so the
# flush's STATE lines stop and the next two SIGUSR1 are logged; 514 = CONF|SIG,
# 515 adds bit 0, and the fifth gives 516 = STATE|SIG, with STATE lines again.
sed -i 's/^debug .*/debug 511/' "$NS_WORK/second.conf"
ns_config "$NS_WORK/second.conf"
ns_check "SIGHUP for debug 511" signal HUP
ns_check "debug 511: STATE lines" ns_wait_debug "[STATE] write_log called" 5
for n in 1 2 3; do ns_check "SIGUSR1 #$n handled" signal USR1; done
ns_expect_eq "SIGUSR1 x3: the second and third logged" "$(debug_count '[SIG  ] got signal 10, handling')" "2"
# A flush shows itself at SIG through the reaping of its children, at
# STATE through its own lines.
since() { tail -n "+$(( mark + 1 ))" "$DEBUG_LOG" | grep -cF -- "$1"; }
flush_reaped() { [ "$(since '] -> got signal 17, handling')" -ge 2 ]; }
for level in 514 515; do
  mark=$(wc -l <"$DEBUG_LOG")
  ns_check "level $level: flushes go on" _ns_poll 10 flush_reaped
  ns_expect_eq "level $level: without STATE lines" "$(since 'write_log called')" "0"
  ns_check "SIGUSR1 to $(( level + 1 )) handled" signal USR1
done
mark=$(wc -l <"$DEBUG_LOG")
state_again() { [ "$(since 'write_log called')" -ge 1 ]; }
ns_check "level 516: STATE lines again" _ns_poll 10 state_again
ns_log_mark
ns_check "SIGUSR2 handled" signal USR2
ns_check "SIGUSR2: logged" ns_log_has "daemon.debug tolleth: turning off debugging"
mark_lines=$(wc -l <"$DEBUG_LOG")
ns_check "after SIGUSR2 a signal is handled" signal USR1
# The dump child rewrites the dump at every flush: its time shows one ran.
touch -d '2000-01-01' "$DUMP"
dump_rewritten() { [ "$(stat -c %Y "$DUMP")" -gt 946684800 ]; }
ns_check "level 1: flushes go on" _ns_poll 10 dump_rewritten
ns_check "level 1: nothing in the debug log" test "$(wc -l <"$DEBUG_LOG")" = "$mark_lines"

# --- the stop ------------------------------------------------------------------------

ns_log_mark
ns_stop "$agent" TERM 30
ns_expect_eq "stop: status 1" "$NS_STATUS" "1"
ns_expect_eq "stop: every record written" "$(cut -f4 "$TEXT_LOG" | sort | tr '\n' ' ')" "10.0.0.1 10.0.0.2 10.0.0.3 "
ns_check "stop: terminating line" ns_log_has "net accounting daemon terminating (15)"

ns_done
