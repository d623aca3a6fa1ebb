#!/usr/bin/env bash
# tolleth on a live veth in text-log mode, with steady traffic of many host
# pairs of known bytes: a dump child killed from outside, a writer killed at
# each point of its work in turn and one killed from outside while it waits
# for the text log. After the stop every pair has exactly one whole line with
# its bytes.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"
AGENT=tolleth
. "$(dirname "$0")/writer_deaths_lib.sh"
need_fault_points

ns_veth tm0 tm1 || { ns_fail "veth pair"; ns_done; }
ns_peer peer tm1 || { ns_fail "peer namespace"; ns_done; }

flush_fresh
flush_config device tm0 flush 1 fdelay 1 debug 388
ns_start agent env TOLLMARK_FAULT_DIR="$FAULTS" "$TOLLETH" -D
agent=$NS_PID
ns_check "capture open" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10

# 250 new pairs a second: every flush hands records to its writer.
stream_start stream ip netns exec peer $PAIRS send tm1 0 20000 250 "$NS_WORK/stream"
ns_check "records reach the text log" ns_wait_file "$TEXT_LOG" 10

# A dump child that waits in its open of the dump's temporary (a FIFO for
# once) is killed; the records it was showing stay in the table.
ns_check "a dump file" ns_wait_file "$DUMP" 10
rm -f "$DUMP.tmp"
mkfifo "$DUMP.tmp"
if ns_check "a dump child waits on the FIFO" _ns_poll 10 child_at_work dump; then
  dumper=$(live_child dump)
  rm -f "$DUMP.tmp"
  kill -KILL "$dumper"
  ns_check "the dump child's death logged" \
    ns_wait_log "daemon.err tolleth: dump child $dumper killed by signal 9; its records stay in the table" 10
fi

for point in writer-journal writer-journaled writer-cut-line writer-stored writer-spooled writer-done; do
  ns_check "a writer with records died at $point" die_at "$point"
done
ns_check "a writer waiting for the text log killed from outside" kill_writer_waiting "$TEXT_LOG"
ns_expect_eq "records given back when the journal was not yet in place" \
  "$(printf '%s\n' "${DEATHS[@]}" | grep -c '; they go back to the table$')" 1
ns_expect_eq "the journal holds them after" \
  "$(printf '%s\n' "${DEATHS[@]}" | grep -c '; they wait in the spool$')" 5
ns_expect_eq "a writer that had put everything away said so" \
  "$(printf '%s\n' "${DEATHS[@]}" | grep -c '^writer-done: .*; they were stored or spooled before it died$')" 1
ns_check "the system's own line for each death stays" \
  test "$(ns_log_count 'daemon.err tolleth: Huh? Child ')" -ge 8

stream_stop stream
# The stop abandons frames not yet read: it comes once a flush counted them all.
ns_check "the agent read every frame" ns_wait_grep "$DEBUG_LOG" " ip:$(( STREAM_SENT * 2 )) " 15
ns_stop "$agent" TERM 60
ns_check "a writer after the deaths stored what they left: none still at work at the stop" \
  sh -c "! grep -q 'still at work' '$NS_SYSLOG'"
ns_expect_eq "the capture saw every frame" \
  "$(sed -n 's/.*capture: \([0-9]*\) frames received, \([0-9]*\) dropped by the kernel.*/\1 \2/p' "$DEBUG_LOG")" \
  "$(( STREAM_SENT * 2 )) 0"
check_text_log "$TEXT_LOG" "0:$STREAM_SENT"
check_nothing_left
check_no_markers
ns_check "no records lost" no_records_lost

ns_done
