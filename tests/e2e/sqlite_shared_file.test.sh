#!/usr/bin/env bash
# Two agents and the compactor on one SQLite billing file at once, with a
# reader beside them: tolleth captures steady traffic on a veth, tollflow
# reads a steady NetFlow stream (other host pairs, the same four accounts),
# and compressor runs again and again while they store. Whatever a run or a
# busy lock did, in the end every pair is one row of user or of an archive
# table, with its bytes and account, and every account is charged exactly
# the bytes in of both agents' pairs.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"
AGENT=tolleth
. "$(dirname "$0")/writer_deaths_lib.sh"

# The compactor reads at most 49 characters of a value: a short path.
deaths_sqlite_file /var/tmp/billing

ns_veth tm0 tm1 || { ns_fail "veth pair"; ns_done; }
ns_peer peer tm1 || { ns_fail "peer namespace"; ns_done; }

# /etc/billing.conf is tolleth's and the compactor's (its keys first, as
# name=value: every row older than the run's start, spans of a minute);
# tollflow has a file of its own.
flush_fresh
printf '%s\n' "dbdriver=sqlite3" "mysqldatabase=$DB_FILE" "actuality=0" "minter=1" "logfile $TEXT_LOG" \
  "dumpfile $DUMP" "debugfile $DEBUG_LOG" "debug 388" "headers eth 14 1" "device tm0" \
  "segment 10.0.0.0 255.0.0.0" "writemode database" "flush 1" "fdelay 1" | ns_config
FLOW_CONF=$NS_WORK/tollflow.conf
FLOW_DUMP=/var/tmp/tollflow.dump
FLOW_DEBUG=$NS_WORK/tollflow-debug.log
port=7341
printf '%s\n' "logfile $NS_WORK/flow.log" "dumpfile $FLOW_DUMP" "debugfile $FLOW_DEBUG" "debug 260" \
  "segment 10.0.0.0 255.0.0.0" "dport $port" "flush 1" "fdelay 1" "writemode database" "dbdriver sqlite3" \
  "mysqldatabase $DB_FILE" >"$FLOW_CONF"
rm -f "$FLOW_DUMP"* /tmp/tollflow.*

ns_start tolleth "$TOLLETH" -D
capture=$NS_PID
ns_check "tolleth's capture open" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10
ns_start tollflow "$TOLLMARK_BIN/tollflow" -c "$FLOW_CONF"
collector=$NS_PID
ns_check "tollflow listening" ns_wait_log "tollflow[$collector]: listening port $port" 10

FLOW_FIRST=100000
stream_start wire ip netns exec peer $PAIRS send tm1 0 20000 250 "$NS_WORK/wire"
stream_start flows $PAIRS netflow $port $FLOW_FIRST 20000 225 "$NS_WORK/flows"

# The compactor runs while both store; each run starts once both streams
# sent more since the one before. A run that met a span changed under it
# (a batch that waited for the file's lock, then committed rows into it)
# rolls that span back and ends with status 1: nothing of it is lost.
sent() { cat "$NS_WORK/$1/sent"; }
grown() { [ "$(sent wire)" -ge "$1" ] && [ "$(sent flows)" -ge "$2" ]; }
runs_ok=0
for run in 1 2 3 4 5 6; do
  ns_check "run $run: both streams went on" _ns_poll 20 grown $(( run * 300 )) $(( run * 300 ))
  ns_start compressor-$run "$TOLLMARK_BIN/compressor"
  ns_wait_exit "$NS_PID" 60 || ns_fail "run $run did not end"
  [ "$NS_STATUS" = 0 ] && runs_ok=$(( runs_ok + 1 ))
  ns_check "run $run: status 0 or a span rolled back" \
    sh -c '[ "$1" = 0 ] || grep -q "rolled back, its rows stay" "$2"' _ "$NS_STATUS" "$NS_WORK/compressor-$run.out"
done
echo "  compactor runs with status 0: $runs_ok of 6; writer batches that found the file locked:" \
  "$(grep -c 'database is locked' "$NS_SYSLOG")"
ns_check "some runs archived" [ "$runs_ok" -ge 1 ]
archives() { db_sql "select name from sqlite_master where type='table' and name like 'traf%'"; }
ns_check "rows reached an archive table" [ -n "$(archives)" ]

stream_stop wire
wire_sent=$STREAM_SENT
stream_stop flows
flows_sent=$STREAM_SENT
ns_check "tolleth read every frame" ns_wait_grep "$DEBUG_LOG" " ip:$(( wire_sent * 2 )) " 15
ns_check "tollflow counted every record" ns_wait_grep "$FLOW_DEBUG" " ip:$(( flows_sent * 2 )) " 15
ns_stop "$capture" TERM 60
ns_stop "$collector" TERM 60
ns_expect_eq "tollflow: no datagram lost on the way" "$(grep -c ' lost:[1-9]' "$FLOW_DEBUG")" 0
# A last run archives what the agents stored since.
ns_start compressor-last "$TOLLMARK_BIN/compressor"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "the last run, alone: status 0" "$NS_STATUS" 0

# Every pair once, in user or in an archive (which keeps no remote address).
union="select protnum, ip, cin, cout, vg_id from user"
for t in $(archives); do union="$union union all select protnum, ip, cin, cout, vg_id from $t"; done
db_sql "$union" | _sorted >"$NS_WORK/got.rows"
$PAIRS rows "0:$wire_sent" "$FLOW_FIRST:$flows_sent" | cut -f1-4,6 | _sorted >"$NS_WORK/want.rows"
ns_expect_eq "no pair stored twice" "$(cut -f1,2 "$NS_WORK/got.rows" | uniq -d | head -n 5)" ""
ns_check "every pair stored once, with its bytes and account ($(wc -l <"$NS_WORK/want.rows") pairs)" \
  cmp -s "$NS_WORK/want.rows" "$NS_WORK/got.rows"
diff "$NS_WORK/want.rows" "$NS_WORK/got.rows" | head -n 10
ns_expect_eq "every account's charge" "$(db_sql "select vg_id, c_limit from vgroups order by vg_id")" \
  "$($PAIRS charges $CREDIT "0:$wire_sent" "$FLOW_FIRST:$flows_sent")"
ns_expect_eq "no spool holds a record" "$(cat "$SPOOL" "$FLOW_DUMP.spool" 2>/dev/null | grep -c '^[0-9a-f]\{32\}')" 0
ns_expect_eq "no progress rows left" "$(db_sql 'select count(*) from writer_progress')" 0
ns_check "no records lost" no_records_lost

ns_done
