#!/usr/bin/env bash
# tolleth on a live interface (one end of a veth pair; frames come from the
# other end in a namespace of the test): the dump file while records are
# active and its removal once the table is empty, the stop that writes every
# pending record, and a writer killed by a signal.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"

ns_veth tm0 tm1 || { ns_fail "veth pair"; ns_done; }
ns_peer peer tm1 || { ns_fail "peer namespace"; ns_done; }
send() { ip netns exec peer $FRAMES send tm1; }

start_agent() {
  ns_start "$1" "$TOLLETH" -D
  agent=$NS_PID
  ns_check "$1: capture open" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10
}

line_a=$'6\t10.0.0.1\t0\t8.8.8.8\t0\t1\t0\t200\ttm0\tunknown\t10.0.0.0/8'
line_b=$'17\t10.0.0.2\t0\t1.1.1.1\t0\t1\t300\t0\ttm0\tunknown\t10.0.0.0/8'

# --- the dump file follows the records still collecting traffic ---------------

flush_fresh
flush_config device tm0 flush 1 fdelay 3
start_agent dump
send <<'FRAMES'
0 10.0.0.1 8.8.8.8 tcp 1025 80 len=100
0 10.0.0.1 8.8.8.8 tcp 1025 80 len=200
FRAMES
ns_check "the active record reaches the dump file" ns_wait_grep "$DUMP" "10.0.0.1" 10
# The record lines; those of the flush's bookkeeping begin with '#'.
ns_expect_eq "dump line" "$(grep -v '^#' "$DUMP" | cut -f3-)" "$line_a"
ns_check "once idle it is written to the log" ns_wait_grep "$TEXT_LOG" "10.0.0.1" 15
ns_expect_eq "log line" "$(cut -f3- "$TEXT_LOG")" "$line_a"
ns_check "the empty table removes the dump file" ns_wait_no_file "$DUMP" 10
ns_check "the dump child said so" ns_wait_debug "[STATE] dump process finished, dump empty" 5
ns_stop "$agent" TERM 30
ns_expect_eq "stop: status 1" "$NS_STATUS" "1"
ns_expect_eq "written once" "$(grep -c 10.0.0.1 "$TEXT_LOG")" "1"

# --- SIGTERM with records pending: every one is written -------------------------

flush_fresh
flush_config device tm0 flush 1 fdelay 60
start_agent pending
send <<'FRAMES'
0 10.0.0.1 8.8.8.8 tcp 1025 80 len=100
0 10.0.0.1 8.8.8.8 tcp 1025 80 len=200
0 1.1.1.1 10.0.0.2 udp 53 5353 len=250
0 1.1.1.1 10.0.0.2 udp 53 5353 len=300
FRAMES
ns_check "both records are in the dump" ns_wait_grep "$DUMP" "10.0.0.2" 10
ns_check "and not yet in the log" test ! -s "$TEXT_LOG"
ns_log_mark
ns_stop "$agent" TERM 60
ns_expect_eq "SIGTERM: status 1" "$NS_STATUS" "1"
ns_expect_eq "SIGTERM: both records written" "$(text_lines "$TEXT_LOG" | cut -f2- | sort)" \
  "$(printf '%s\n' "$line_a" "$line_b" | sort)"
ns_check "SIGTERM: terminating line" ns_log_has "daemon.info tolleth: net accounting daemon terminating (15)"
ns_check "SIGTERM: pid file gone" test ! -e "$PID_FILE"
ns_check "SIGTERM: the last dump child removed the dump file" test ! -e "$DUMP"
ns_check "SIGTERM: nothing spooled" test ! -e "$SPOOL"
ns_expect_eq "SIGTERM: no marker left" "$(markers)" ""
ns_expect_eq "SIGTERM: no child left" "$(pgrep -x tolleth)" ""

# --- a writer killed by a signal -------------------------------------------------

# The log is a FIFO without a reader: the first writer waits in its open,
# with its marker made, until the test kills it.
flush_fresh
mkfifo "$TEXT_LOG"
flush_config device tm0 flush 1 fdelay 60
start_agent killed
ns_check "the writer is at work" _ns_poll 10 sh -c 'ls /tmp | grep -q "^tolleth\.write\."'
writer=$(markers | sed -n 's/^tolleth\.write\.//p')
ns_check "its marker is read-only for root" test "$(stat -c %a "/tmp/tolleth.write.$writer")" = 400
ns_check "a flush due meanwhile only waits" \
  ns_wait_debug "[STATE] flushing delayed (writing == 1, lck == 0, may_write == 1)" 10
rm -f "$TEXT_LOG"
ns_log_mark
kill -KILL "$writer"
ns_check "the parent reaped it as killed" \
  ns_wait_log "daemon.err tolleth: Huh? Child $writer terminated or stopped by signal 9 (SIGKILL)" 10
ns_check "writing cleared without an error delay" \
  ns_wait_debug "[STATE]   set writing to 0, ignored return code" 5
ns_check "the next flush starts a writer again" \
  ns_wait_debug "[STATE] write process finished, 0 records saved " 10
ns_expect_eq "no flush skipped for an error" "$(ns_log_count 'flushing delayed due to error')" "0"
ns_check "the reap removed the killed writer's marker" test ! -e "/tmp/tolleth.write.$writer"
ns_stop "$agent" TERM 30
ns_expect_eq "killed writer: status 1 at the stop" "$NS_STATUS" "1"

ns_done
