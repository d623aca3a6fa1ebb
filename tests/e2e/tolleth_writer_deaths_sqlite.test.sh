#!/usr/bin/env bash
# tolleth on a live veth storing into an SQLite billing file (dbdriver
# sqlite3), no database server anywhere, with steady traffic of many host
# pairs of known bytes: a writer killed at each point of its work in turn,
# and one killed from outside while it waits for the spool lock, while the
# test reads the file beside the writers. After the stop every pair is one
# row with its bytes, and every account is charged exactly its bytes in.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"
AGENT=tolleth
. "$(dirname "$0")/writer_deaths_lib.sh"
need_fault_points

deaths_sqlite_file

ns_veth tm0 tm1 || { ns_fail "veth pair"; ns_done; }
ns_peer peer tm1 || { ns_fail "peer namespace"; ns_done; }

flush_fresh
flush_config device tm0 flush 1 fdelay 1 debug 388 writemode database $DB_CONFIG
ns_start agent env TOLLMARK_FAULT_DIR="$FAULTS" "$TOLLETH" -D
agent=$NS_PID
ns_check "capture open" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10

stream_start stream ip netns exec peer $PAIRS send tm1 0 20000 250 "$NS_WORK/stream"
stored() { [ "$(db_sql 'select count(*) from user')" -gt 0 ]; }
ns_check "rows reach the file" _ns_poll 15 stored
ns_check "the file is in WAL" test "$(db_sql 'pragma journal_mode')" = wal

for point in writer-journal writer-journaled writer-committed writer-stored writer-spooled writer-done; do
  ns_check "a writer with records died at $point" die_at "$point"
done
ns_check "a writer waiting for the spool lock killed from outside" kill_writer_waiting "$SPOOL.lock"

stream_stop stream
ns_check "the agent read every frame" ns_wait_grep "$DEBUG_LOG" " ip:$(( STREAM_SENT * 2 )) " 15
ns_stop "$agent" TERM 60
check_db $CREDIT "0:$STREAM_SENT"
check_nothing_left
check_no_markers
ns_expect_eq "no progress rows left once every record is stored" "$(db_sql 'select count(*) from writer_progress')" 0
ns_check "no records lost" no_records_lost
ns_check "no server was asked for" sh -c '! grep -q "Connection to database failed" "$1"' _ "$NS_SYSLOG"

ns_done
