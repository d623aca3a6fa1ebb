#!/usr/bin/env bash
# tollflow with a steady stream of NetFlow v5 datagrams to 127.0.0.1, many
# host pairs of known bytes, first in text-log mode, then in database mode
# (private MariaDB): writers killed at several points of their work and one
# killed from outside while it waits for a lock. After each stop every pair
# is one whole line (one row, and its account's charge) with its bytes.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/../lib/mariadb.sh"
AGENT=tollflow
DUMP=/var/tmp/tollflow.dump
SPOOL=$DUMP.spool
. "$(dirname "$0")/writer_deaths_lib.sh"
need_fault_points

mariadb_start "$NS_WORK/mariadb" || { ns_fail "private MariaDB"; ns_done; }
trap 'rc=$?; mariadb_stop; (exit $rc); _ns_cleanup' EXIT
CREDIT=1000000000000
mariadb_sql "$($PAIRS staff $CREDIT)"

TOLLFLOW=$TOLLMARK_BIN/tollflow
TEXT_LOG=$NS_WORK/traffic.log
DEBUG_LOG=$NS_WORK/debug.log
port=7340

conf() {
  printf '%s\n' "logfile $TEXT_LOG" "dumpfile $DUMP" "debugfile $DEBUG_LOG" "debug 260" \
    "segment 10.0.0.0 255.0.0.0" "dport $port" "flush 1" "fdelay 1" "$@" | ns_config
}

# run_agent FIRST POINT... : the agent with a stream of pairs from FIRST, a
# writer dying at each POINT, then one killed from outside while it waits
# for LOCK (set before); the stop once the agent counted every record.
run_agent() {
  local first=$1; shift
  rm -f "$DUMP" "$SPOOL"* "$DEBUG_LOG" /tmp/tollflow.*
  ns_log_mark
  ns_start agent env TOLLMARK_FAULT_DIR="$FAULTS" "$TOLLFLOW"
  agent=$NS_PID
  ns_check "$mode: listening" ns_wait_log "tollflow[$agent]: listening port $port" 10
  stream_start stream $PAIRS netflow $port "$first" 20000 225 "$NS_WORK/stream"
  local point
  for point in "$@"; do
    ns_check "$mode: a writer with records died at $point" die_at "$point"
  done
  ns_check "$mode: a writer waiting for $(basename "$LOCK") killed from outside" kill_writer_waiting "$LOCK"
  stream_stop stream
  # Datagrams not yet read when the stop comes are not counted: the stop
  # comes once a flush counted them all.
  ns_check "$mode: the agent counted every record" \
    ns_wait_grep "$DEBUG_LOG" " ip:$(( STREAM_SENT * 2 )) " 15
  ns_stop "$agent" TERM 60
  ns_expect_eq "$mode: status after SIGTERM" "$NS_STATUS" 0
  ns_expect_eq "$mode: no datagram lost on the way" "$(grep -c ' lost:[1-9]' "$DEBUG_LOG")" 0
  ns_check "$mode: no records lost" no_records_lost
}

mode=text
conf "writemode file"
LOCK=$TEXT_LOG
run_agent 0 writer-journal writer-cut-line writer-spooled
check_text_log "$TEXT_LOG" "0:$STREAM_SENT"
check_nothing_left
check_no_markers
text_pairs=$STREAM_SENT

mode=database
conf "writemode database" "serveraddress localhost" "mysqluser tollmark" "mysqlpassword tollmark" \
  "mysqldatabase tollmark"
LOCK=$SPOOL.lock
run_agent 50000 writer-journaled writer-committed writer-stored writer-done
check_db $CREDIT "50000:$STREAM_SENT"
check_nothing_left
check_no_markers
ns_expect_eq "no progress rows left once every record is stored" \
  "$(mariadb_sql 'select count(*) from writer_progress')" 0
ns_check "the text log kept its lines" test "$(wc -l <"$TEXT_LOG")" -eq "$text_pairs"
ns_expect_eq "the deaths the agent logged" "$(printf '%s\n' "${DEATHS[@]}" | grep -c 'killed by signal 9 holding')" 9

ns_done
