#!/usr/bin/env bash
# The spool lock held by another process for longer than a writer waits for
# it, while the database is down: the writers keep their batches in their
# journals, nothing is lost, and once the lock is free and the database back
# every pair is stored exactly once, with its charge.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"
. "$(dirname "$0")/../lib/mariadb.sh"
AGENT=tolleth
. "$(dirname "$0")/writer_deaths_lib.sh"

deaths_database
mariadb_stop

ns_veth tm0 tm1 || { ns_fail "veth pair"; ns_done; }
ns_peer peer tm1 || { ns_fail "peer namespace"; ns_done; }
send_pairs() {  # send_pairs FIRST COUNT: all at once
  mkdir -p "$NS_WORK/send.$1"
  ns_start "send.$1" ip netns exec peer $PAIRS send tm1 "$1" "$2" 0 "$NS_WORK/send.$1"
  ns_wait_exit "$NS_PID" 20
}
kept_in_journal() { ns_log_lines | grep -qE "[1-9][0-9]* records kept in spool $SPOOL\.[0-9a-f]{32}$"; }

flush_fresh
flush_config device tm0 flush 1 fdelay 0 errdelay 0 debug 388 writemode database \
  serveraddress localhost mysqluser tollmark mysqlpassword tollmark mysqldatabase tollmark
lock_hold "$SPOOL.lock"
holder=$NS_PID
ns_start agent "$TOLLETH" -D
agent=$NS_PID
ns_check "capture open" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10

send_pairs 0 400
ns_check "a writer gave up on the lock and kept its batch in its journal" _ns_poll 25 kept_in_journal
ns_check "after its wait for the lock" ns_log_has "cannot lock spool $SPOOL.lock: Resource temporarily unavailable"
send_pairs 400 400
# The next writer waits its 10 s for the lock as well.
ns_check "a second writer did the same" _ns_poll 25 sh -c \
  "[ \$(tail -n +$(( NS_LOG_MARK + 1 )) '$NS_SYSLOG' | grep -cE 'records kept in spool $SPOOL\.[0-9a-f]{32}\$') -ge 2 ]"
ns_check "no records lost" no_records_lost

ns_stop "$holder"
mariadb_start "$NS_WORK/mariadb" || ns_fail "private MariaDB again"
stored() { [ "$(mariadb_sql 'select count(*) from user')" -ge 800 ]; }
ns_check "everything stored once the lock is free and the database back" _ns_poll 30 stored
ns_check "the agent read every frame" ns_wait_grep "$DEBUG_LOG" " ip:1600 " 5
ns_stop "$agent" TERM 60
check_db $CREDIT 0:800
check_nothing_left
ns_expect_eq "no progress rows left" "$(mariadb_sql 'select count(*) from writer_progress')" 0
ns_check "no records lost" no_records_lost

ns_done
