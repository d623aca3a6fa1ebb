#!/usr/bin/env bash
# tolleth on a live veth in database mode (private MariaDB), with steady
# traffic of many host pairs of known bytes: a writer killed at each point of
# its work in turn, right after its only commit and between two commits of a
# batch of more than one transaction, and one killed from outside while it
# waits for the spool lock. After the stop every pair is one row with its
# bytes, and every account is charged exactly its bytes in.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"
. "$(dirname "$0")/../lib/mariadb.sh"
AGENT=tolleth
. "$(dirname "$0")/writer_deaths_lib.sh"
need_fault_points

deaths_database

ns_veth tm0 tm1 || { ns_fail "veth pair"; ns_done; }
ns_peer peer tm1 || { ns_fail "peer namespace"; ns_done; }

flush_fresh
flush_config device tm0 flush 1 fdelay 1 debug 388 writemode database serveraddress localhost \
  mysqluser tollmark mysqlpassword tollmark mysqldatabase tollmark
ns_start agent env TOLLMARK_FAULT_DIR="$FAULTS" "$TOLLETH" -D
agent=$NS_PID
ns_check "capture open" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10

stream_start stream ip netns exec peer $PAIRS send tm1 0 20000 250 "$NS_WORK/stream"
stored() { [ "$(mariadb_sql 'select count(*) from user')" -gt 0 ]; }
ns_check "rows reach the database" _ns_poll 15 stored

for point in writer-journal writer-journaled writer-committed writer-stored writer-spooled writer-done; do
  ns_check "a writer with records died at $point" die_at "$point"
done
ns_check "a writer waiting for the spool lock killed from outside" kill_writer_waiting "$SPOOL.lock"

# A batch of 6000 records takes two transactions of 5000 at most: with the
# table empty and the stream paused, writing is suspended (SIGTSTP) while the
# 6000 pairs arrive and idle, so that one writer takes them all; it dies
# after its first commit.
stream_pause stream
ns_check "the table is empty" ns_wait_no_file "$DUMP" 15
ns_check "no writer at work" _ns_poll 15 no_child_at_work write
kill -TSTP "$agent"
suspended="[STATE] flushing delayed (writing == 0, lck == 0, may_write == 0)"
ns_check "writing suspended" ns_wait_debug "$suspended" 10
mkdir -p "$NS_WORK/burst"
ns_start burst ip netns exec peer $PAIRS send tm1 100000 6000 0 "$NS_WORK/burst"
ns_check "the burst sent" ns_wait_exit "$NS_PID" 20
ticks=$(debug_count "$suspended")
ns_check "three ticks later every record of the burst idles" \
  _ns_poll 10 sh -c '[ "$(cut -d" " -f3- "$1" | grep -cFx -- "$2")" -ge "$3" ]' _ "$DEBUG_LOG" "$suspended" "$(( ticks + 3 ))"
touch "$FAULTS/writer-committed"
kill -CONT "$agent"
ns_check "its writer died after its first commit" ns_wait_log "holding 6000 records; they wait in the spool" 20
ns_check "the trigger was taken" test ! -e "$FAULTS/writer-committed"
stream_resume stream

stream_stop stream
ns_check "the agent read every frame" ns_wait_grep "$DEBUG_LOG" " ip:$(( (STREAM_SENT + 6000) * 2 )) " 15
ns_stop "$agent" TERM 60
ns_expect_eq "the capture dropped nothing" \
  "$(sed -n 's/.*capture: [0-9]* frames received, \([0-9]*\) dropped by the kernel.*/\1/p' "$DEBUG_LOG")" 0
check_db $CREDIT "0:$STREAM_SENT" 100000:6000
check_nothing_left
check_no_markers
ns_expect_eq "no progress rows left once every record is stored" \
  "$(mariadb_sql 'select count(*) from writer_progress')" 0
ns_check "no records lost" no_records_lost

ns_done
