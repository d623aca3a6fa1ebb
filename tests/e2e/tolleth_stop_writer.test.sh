#!/usr/bin/env bash
# The last writer of a stop, still at work when the agent gives up on it (a
# database that does not answer), killed afterwards as a service manager
# ends what is left of the service: its records wait in its journal, and the
# next run stores them, each exactly once, with its charge.
# Then the stop race, in text-log and in database mode: a burst, SIGTERM at
# once, and the last writer dying at each of its fault points or killed 0 to
# 10 ms after it started, or a dump child killed while the stop waits for
# it: what the stop could not store waits in the spool or a journal, and the
# next start stores it, so every pair is stored exactly once.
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
send_pairs() {  # send_pairs FIRST COUNT: all at once
  mkdir -p "$NS_WORK/send.$1"
  ns_start "send.$1" ip netns exec peer $PAIRS send tm1 "$1" "$2" 0 "$NS_WORK/send.$1"
  ns_wait_exit "$NS_PID" 20
}
rows_are() { [ "$(mariadb_sql 'select count(*) from user')" = "$1" ]; }
journal_in_place() { compgen -G "$SPOOL.$(printf '[0-9a-f]%.0s' {1..32})" >/dev/null && ! compgen -G "$SPOOL.*.new" >/dev/null; }

flush_fresh
flush_config device tm0 flush 4 fdelay 0 debug 388 writemode database serveraddress localhost \
  mysqluser tollmark mysqlpassword tollmark mysqldatabase tollmark
ns_start agent "$TOLLETH" -D
agent=$NS_PID
ns_check "capture open" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10

send_pairs 0 300
ns_check "the first pairs stored" _ns_poll 20 rows_are 300
ns_check "their writer has ended" _ns_poll 10 no_child_at_work write

# The server stops answering; the next writer takes the next pairs, puts
# them in its journal and waits for the server.
send_pairs 300 300
kill -STOP "$MARIADB_PID"
ns_check "a writer waits for the database" _ns_poll 15 child_at_work write
writer=$(live_child write)
ns_check "its batch is in its journal" _ns_poll 10 journal_in_place

ns_log_mark
kill -TERM "$agent"
ns_check "the agent waited for its writer, then ended" ns_wait_exit "$agent" 60
ns_check "it said so" ns_log_has "daemon.info tolleth: writer $writer still at work at the stop"
ns_check "and where the records are" \
  ns_log_has "writer $writer still at work at the stop; its 300 records are in its journal"
ns_check "the writer outlived the agent" kill -0 "$writer"
kill -KILL "$writer"
ns_check "the service manager's SIGKILL ended it" ns_wait_gone "$writer" 10
kill -CONT "$MARIADB_PID"
ns_expect_eq "nothing of the batch stored meanwhile" "$(mariadb_sql 'select count(*) from user')" 300

# The next run stores the journal with its first writer.
$FRAMES pcap "$NS_WORK/idle.pcap" <<<'0 arp'
ns_log_mark
ns_start again "$TOLLETH" -r "$NS_WORK/idle.pcap"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "the next run stored everything: status 0" "$NS_STATUS" 0
check_db $CREDIT 0:600
check_nothing_left
ns_expect_eq "no progress rows left" "$(mariadb_sql 'select count(*) from writer_progress')" 0

# --- the stop race -------------------------------------------------------------

race_start() {
  rm -f "$DEBUG_LOG" "$DUMP" "$PID_FILE"
  flush_config device tm0 flush "$1" fdelay "$2" debug 388 "${race_output[@]}"
  ns_start agent env TOLLMARK_FAULT_DIR="$FAULTS" "$TOLLETH" -D
  agent=$NS_PID
  ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10 || ns_fail "capture open"
  ns_wait_grep "$DEBUG_LOG" "write process finished" 30 || ns_fail "the start's first writer ended"
}
race_send() { send_pairs "$1" "$2"; }
STOP_LINE="[STATE] entering daemon_stop"
STOP_STATUS=1
kills=(kill:0 kill:2 kill:5 kill:10)

race_output=(writemode file)
race_stored() { cat "$TEXT_LOG" 2>/dev/null | wc -l; }
stop_race text 1000 writer-journal writer-journaled writer-cut-line writer-stored writer-spooled writer-done \
  "${kills[@]}" dump
check_text_log "$TEXT_LOG" "1000:$(( RACE_END - 1000 ))"
check_nothing_left

race_output=(writemode database serveraddress localhost mysqluser tollmark mysqlpassword tollmark
  mysqldatabase tollmark)
race_stored() { mariadb_sql 'select count(*) from user'; }
stop_race database 100000 writer-journal writer-journaled writer-committed writer-stored writer-spooled \
  writer-done "${kills[@]}" dump
check_db $CREDIT 0:600 "100000:$(( RACE_END - 100000 ))"
check_nothing_left
ns_expect_eq "no progress rows left after the race" "$(mariadb_sql 'select count(*) from writer_progress')" 0
ns_check "last writers gave their batch back and the stop spooled it ($RACE_GIVEN_BACK times)" \
  test "$RACE_GIVEN_BACK" -ge 2

ns_done
