#!/usr/bin/env bash
# Agents writing to a three-node Galera cluster (tests/lib/galera.sh): four
# tolleth -r, each over a run of captures one after the other, and tollflow
# on a steady stream of datagrams, all charging the same four accounts, each
# with its own order of the three nodes in serveraddress. One node is killed
# with SIGKILL while they write, and started again later; it rejoins by a
# state transfer. At the end, on every node: each pair's row once, every
# account charged exactly, no spool left.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"
. "$(dirname "$0")/../lib/galera.sh"
AGENT=tolleth
. "$(dirname "$0")/writer_deaths_lib.sh"

galera_test_cluster
CREDIT=1000000000000
galera_sql 1 "$($PAIRS staff $CREDIT)"
# The checks of writer_deaths_lib.sh ask the node in CHECK_NODE.
CHECK_NODE=1
mariadb_sql() { galera_sql "$CHECK_NODE" "$1"; }

order() {  # the three nodes, starting at node $1
  case $1 in 1) echo 127.0.0.1,127.0.0.2,127.0.0.3 ;; 2) echo 127.0.0.2,127.0.0.3,127.0.0.1 ;;
    3) echo 127.0.0.3,127.0.0.1,127.0.0.2 ;; esac
}
db_conf() {
  printf '%s\n' "writemode database" "serveraddress $1" "mysqluser tollmark" "mysqlpassword tollmark" \
    "mysqldatabase tollmark" "errdelay 1"
}

# Agent k goes through up to ROUNDS captures of PER_ROUND pairs each, one
# tolleth -r after the other, until told to stop; then one last small
# capture stores whatever waits in its spool.
ROUNDS=20
PER_ROUND=2400
first_of() { echo $(( 60000 + ($1 * (ROUNDS + 1) + $2) * PER_ROUND )); }
for k in 0 1 2 3; do
  for (( r = 0; r <= ROUNDS; r++ )); do
    count=$PER_ROUND; [ "$r" -lt "$ROUNDS" ] || count=40
    $PAIRS frames "$(first_of $k $r)" "$count" 12 | $FRAMES pcap "$NS_WORK/agent$k.$r.pcap"
  done
  { printf '%s\n' "logfile $NS_WORK/traffic$k.log" "dumpfile /var/tmp/tolleth$k.dump" \
      "debugfile $NS_WORK/debug$k.log" "debug 1412" "headers eth 14 1" "device eth0" \
      "segment 10.0.0.0 255.0.0.0" "flush 4" "fdelay 1"
    db_conf "$(order $(( k % 3 + 1 )))"; } >"$NS_WORK/agent$k.conf"
done
cat >"$NS_WORK/rounds.sh" <<'ROUNDS_SCRIPT'
# rounds.sh K ROUNDS: the captures of agent K, then its last one.
k=$1 rounds=$2
for (( r = 0; r < rounds; r++ )); do
  [ -e "$NS_WORK/stop" ] && break
  "$TOLLETH" -c "$NS_WORK/agent$k.conf" -r "$NS_WORK/agent$k.$r.pcap"
  echo "$r $? $(date +%s)" >>"$NS_WORK/rounds$k"
done
while [ ! -e "$NS_WORK/last" ]; do sleep 0.1; done
"$TOLLETH" -c "$NS_WORK/agent$k.conf" -r "$NS_WORK/agent$k.$rounds.pcap"
echo "last $?" >>"$NS_WORK/rounds$k"
ROUNDS_SCRIPT

port=7341
{ printf '%s\n' "logfile $NS_WORK/traffic-flow.log" "dumpfile /var/tmp/tollflow.dump" \
    "debugfile $NS_WORK/debug-flow.log" "debug 1284" "segment 10.0.0.0 255.0.0.0" "dport $port" \
    "flush 1" "fdelay 1"
  db_conf "$(order 2)"; } >"$NS_WORK/flow.conf"
ns_start flow "$TOLLMARK_BIN/tollflow" -c "$NS_WORK/flow.conf"
flow=$NS_PID
ns_check "tollflow listening" ns_wait_log "tollflow[$flow]: listening port $port" 10
stream_start stream $PAIRS netflow $port 0 50000 1500 "$NS_WORK/stream"

export NS_WORK TOLLETH
agents=()
for k in 0 1 2 3; do
  ns_start "agent$k" bash "$NS_WORK/rounds.sh" "$k" "$ROUNDS"
  agents+=("$NS_PID")
done

# Node 2 is the first choice of agent 1 and of tollflow.
sleep 6
ns_check "the writers are at work before the kill" test "$(grep -c 'parent: synchronized with write child' \
  "$NS_WORK"/debug?.log | awk -F: '{ s += $2 } END { print s }')" -gt 4
galera_kill 2
killed=$(date +%s)
echo "  node 2 killed"
sleep 8
galera_restart 2 120 || ns_fail "node 2 rejoined"
rejoined=$(date +%s)
echo "  node 2 rejoined after $(( rejoined - killed )) s"
sleep 3
touch "$NS_WORK/stop"
stream_stop stream
ns_check "tollflow counted every record" ns_wait_grep "$NS_WORK/debug-flow.log" " ip:$(( STREAM_SENT * 2 )) " 30
ns_stop "$flow" TERM 120
ns_expect_eq "tollflow: status after SIGTERM" "$NS_STATUS" 0
touch "$NS_WORK/last"
for k in 0 1 2 3; do
  ns_wait_exit "${agents[$k]}" 180
  ns_expect_eq "agent $k: its last run stored every record" "$(grep '^last' "$NS_WORK/rounds$k")" "last 0"
done

ranges=("0:$STREAM_SENT")
for k in 0 1 2 3; do
  for r in $(awk '$1 != "last" { print $1 }' "$NS_WORK/rounds$k"); do ranges+=("$(first_of $k "$r"):$PER_ROUND"); done
  ranges+=("$(first_of $k $ROUNDS):40")
done
echo "  tollflow sent $STREAM_SENT pairs; tolleth runs: $(cat "$NS_WORK"/rounds? | grep -vc last)," \
  "of them failed: $(cat "$NS_WORK"/rounds? | awk '$1 != "last" && $2 != 0' | wc -l)," \
  "ended while node 2 was away: $(cat "$NS_WORK"/rounds? | awk -v a="$killed" -v b="$rejoined" '$3 > a && $3 <= b' | wc -l)"
for CHECK_NODE in 1 2 3; do
  echo "  node $CHECK_NODE:"
  check_db $CREDIT "${ranges[@]}"
done
CHECK_NODE=1
ns_expect_eq "no spool left" "$(compgen -G '/var/tmp/tol*.dump.spool*' | grep -v '\.lock$' || true)" ""
ns_expect_eq "no progress rows left" "$(mariadb_sql 'select count(*) from writer_progress')" 0
# What the writers said of progress rows they could not delete at once.
grep -h "progress rows" "$NS_WORK"/debug*.log | sed 's/^/  /' | head -5 || true
ns_check "no records lost" no_records_lost
ns_check "writers passed over the dead node" ns_log_has "database server 127.0.0.2 passed over: "
retries=$(cat "$NS_WORK"/debug*.log | sed -n 's/.*batches tried again after a conflict:\([0-9]*\) .*/\1/p' |
  awk '{ s += $1 } END { print s + 0 }')
echo "  batches tried again after a certification conflict: $retries;" \
  "writes failed: $(ns_log_count 'error writing to database')"

ns_done
