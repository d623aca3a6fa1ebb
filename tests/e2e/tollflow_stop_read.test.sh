#!/usr/bin/env bash
# tollflow's stop counts what the socket already holds: datagrams that came
# while the agent was stopped (SIGSTOP) are all written after SIGTERM, which
# the loop handles before it reads the socket.
# Then the stop race, in text-log and in database mode: a burst, SIGTERM at
# once, and the last writer dying at each of its fault points or killed 0 to
# 10 ms after it started, or a dump child killed while the stop waits for
# it: what the stop could not store waits in the spool or a journal, and the
# next start stores it, so every pair is stored exactly once.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/../lib/mariadb.sh"

bin=$TOLLMARK_BIN/tollflow
nf5="python3 $TOLLMARK_FIXTURES/netflow/nf5.py"
w=$NS_WORK
port=7321

printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile %s/debug\ndebug 256\nwritemode file\nflush 300\nfdelay 60\ndport %s\nsegment 10.0.0.0 255.0.0.0\n' \
  "$w" "$w" "$w" "$port" | ns_config

ns_start tollflow "$bin"
agent=$NS_PID
ns_check "agent listening" ns_wait_log "tollflow[$agent]: listening port $port"

# 300 datagrams of 3 records each, every record a host pair of its own.
awk 'BEGIN {
  printf "["
  for (d = 0; d < 300; d++) {
    printf "%s{\"seq\": %d, \"records\": [", d ? ",\n" : "", d * 3
    for (r = 0; r < 3; r++) {
      n = d * 3 + r
      printf "%s[\"10.5.%d.%d\", \"198.51.100.%d\", 1, %d, 40000, 80, 6]", r ? ", " : "", int(n / 250), n % 250, 1 + n % 200, 100 + n
    }
    printf "]}"
  }
  print "]"
}' >"$w/held.json"

kill -STOP "$agent"
$nf5 send $port "$w/held.json" >"$w/held.hex"
kill -TERM "$agent"
kill -CONT "$agent"
ns_wait_exit "$agent" 30
ns_expect_eq "status after SIGTERM" "$NS_STATUS" 0
$nf5 expect 10.0.0.0/8 "$w/held.hex" >"$w/expected"
cut -f3- "$w/log" | sort >"$w/got"
ns_check "every record the socket held written" diff -u "$w/expected" "$w/got"
ns_check "statistics of the final flush" grep -q " ip:900 " "$w/debug"

# --- the stop race -------------------------------------------------------------

AGENT=tollflow
DUMP=/var/tmp/tollflow.dump
SPOOL=$DUMP.spool
TEXT_LOG=$w/traffic.log
DEBUG_LOG=$w/race.debug
. "$(dirname "$0")/writer_deaths_lib.sh"
need_fault_points
deaths_database

race_start() {
  rm -f "$DEBUG_LOG" "$DUMP"
  printf '%s\n' "logfile $TEXT_LOG" "dumpfile $DUMP" "debugfile $DEBUG_LOG" "debug 260" \
    "segment 10.0.0.0 255.0.0.0" "dport $port" "flush $1" "fdelay $2" "${race_output[@]}" | ns_config
  ns_start agent env TOLLMARK_FAULT_DIR="$FAULTS" "$bin"
  agent=$NS_PID
  ns_wait_log "tollflow[$agent]: listening port $port" 10 || ns_fail "listening"
  ns_wait_grep "$DEBUG_LOG" "write process finished" 30 || ns_fail "the start's first writer ended"
}
race_send() {
  mkdir -p "$w/send.$1"
  ns_start "send.$1" $PAIRS netflow $port "$1" "$2" 0 "$w/send.$1"
  ns_wait_exit "$NS_PID" 20
}
STOP_LINE="[STATE] final flush"
STOP_STATUS=0
kills=(kill:0 kill:2 kill:5 kill:10)

race_output=("writemode file")
race_stored() { cat "$TEXT_LOG" 2>/dev/null | wc -l; }
stop_race text 1000 writer-journal writer-journaled writer-cut-line writer-stored writer-spooled writer-done \
  "${kills[@]}" dump
check_text_log "$TEXT_LOG" "1000:$(( RACE_END - 1000 ))"
check_nothing_left

race_output=("writemode database" "serveraddress localhost" "mysqluser tollmark" "mysqlpassword tollmark"
  "mysqldatabase tollmark")
race_stored() { mariadb_sql 'select count(*) from user'; }
stop_race database 100000 writer-journal writer-journaled writer-committed writer-stored writer-spooled \
  writer-done "${kills[@]}" dump
check_db $CREDIT "100000:$(( RACE_END - 100000 ))"
check_nothing_left
ns_expect_eq "no progress rows left after the race" "$(mariadb_sql 'select count(*) from writer_progress')" 0
ns_check "last writers gave their batch back and the stop spooled it ($RACE_GIVEN_BACK times)" \
  test "$RACE_GIVEN_BACK" -ge 2

ns_done
