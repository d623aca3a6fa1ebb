#!/usr/bin/env bash
# compressor on a three-node Galera cluster (tests/lib/galera.sh) while
# tollflow writes on the other nodes: old rows of user spread over many
# spans and addresses; node 3 allows only small write sets
# (wsrep_max_ws_rows), so its compactor cuts each span into transactions of
# whole addresses; a second compactor runs at the same time on node 1. No
# span is archived twice, the sums over user and the archives stay what
# they were on every node, and the agents' rows and charges stay exact.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/../lib/galera.sh"
AGENT=tollflow
. "$(dirname "$0")/writer_deaths_lib.sh"

galera_test_cluster
CREDIT=1000000000000
galera_sql 1 "$($PAIRS staff $CREDIT)"
CHECK_NODE=1
mariadb_sql() { galera_sql "$CHECK_NODE" "$1"; }

# 6000 rows of 400 addresses (10.9.x.y), two protocols, between 25 and 49
# hours old: with actuality 24 and minter 100 about 15 spans of 400 rows.
galera_sql 1 "insert into user (ip, cin, cout, timefrom, timeto, protnum, mask, remote, ipport, remport, vg_id)
  select concat('10.9.', (seq % 400) div 200, '.', (seq % 400) % 200 + 1), seq * 7 % 1000 + 1, seq * 13 % 1000,
    now() - interval 26 hour - interval (seq * 17 % 1440) minute, now() - interval 25 hour - interval (seq * 17 % 1440) minute,
    if(seq % 3 = 0, 17, 6), '10.9.0.0/16', '192.0.2.1', 0, 0, 0 from seq_0_to_5999"
old_sums=$(galera_sql 1 "select count(*), sum(cin), sum(cout) from user" | tr '\t' ' ')
# Node 3's transactions may hold at most 100 rows: 50 of user each.
galera_sql 3 "set global wsrep_max_ws_rows=100"

archive_sums() {  # count of archive rows, sums of cin and cout over user and every archive
  local tables union t
  tables=$(galera_sql "$1" "select table_name from information_schema.tables where table_schema='tollmark' and table_name like 'traf%'")
  union="select cin, cout, 0 as archived from user where ip like '10.9.%'"
  for t in $tables; do union="$union union all select cin, cout, 1 from $t"; done
  galera_sql "$1" "select sum(archived), sum(cin), sum(cout) from ($union) a" | tr '\t' ' '
}
twice() {  # archive rows of one span, address and protocol seen more than once
  local tables t out=
  tables=$(galera_sql "$1" "select table_name from information_schema.tables where table_schema='tollmark' and table_name like 'traf%'")
  for t in $tables; do
    out=$out$(galera_sql "$1" "select timeto, ip, protnum from $t group by timeto, ip, protnum having count(*) > 1 limit 3")
  done
  echo "$out"
}

port=7342
printf '%s\n' "logfile $NS_WORK/traffic.log" "dumpfile /var/tmp/tollflow.dump" "debugfile $NS_WORK/debug.log" \
  "debug 260" "segment 10.0.0.0 255.0.0.0" "dport $port" "flush 1" "fdelay 1" "writemode database" \
  "serveraddress 127.0.0.2,127.0.0.1" "mysqluser tollmark" "mysqlpassword tollmark" "mysqldatabase tollmark" \
  >"$NS_WORK/flow.conf"
ns_start flow "$TOLLMARK_BIN/tollflow" -c "$NS_WORK/flow.conf"
flow=$NS_PID
ns_check "tollflow listening" ns_wait_log "tollflow[$flow]: listening port $port" 10
stream_start stream $PAIRS netflow $port 0 30000 2000 "$NS_WORK/stream"
sleep 2

compactor_conf() {
  printf '%s\n' "serveraddress=$1" "mysqluser=tollmark" "mysqlpassword=tollmark" "mysqldatabase=tollmark" \
    "actuality=24" "minter=100"
}
compactor_conf 127.0.0.3,127.0.0.1 | ns_config
compactor_conf 127.0.0.1,127.0.0.3 >"$NS_WORK/compactor1.conf"
ns_start compactor3 "$TOLLMARK_BIN/compressor"
on3=$NS_PID
ns_start compactor1 unshare --mount sh -c 'mount --bind "$1" /etc/billing.conf && exec "$2"' _ \
  "$NS_WORK/compactor1.conf" "$TOLLMARK_BIN/compressor"
on1=$NS_PID
ns_wait_exit "$on3" 240; status3=$NS_STATUS
ns_wait_exit "$on1" 240; status1=$NS_STATUS
echo "  compactor on node 3: status $status3, $(grep -o 'archived in [0-9]* transactions' "$NS_WORK/compactor3.out" | wc -l) spans cut," \
  "$(grep -c 'met another transaction' "$NS_WORK/compactor3.out") conflicts; on node 1: status $status1," \
  "$(grep -c 'met another transaction' "$NS_WORK/compactor1.out") conflicts"
ns_check "node 3's compactor knew its limit" grep -q 'Cluster node : at most 50 rows of "user" a transaction' \
  "$NS_WORK/compactor3.out"
for CHECK_NODE in 1 2 3; do
  ns_expect_eq "node $CHECK_NODE: rows and sums over user and the archives unchanged" \
    "$(archive_sums $CHECK_NODE | cut -d' ' -f2-)" "$(cut -d' ' -f2- <<<"$old_sums")"
  ns_expect_eq "node $CHECK_NODE: no span, address and protocol archived twice" "$(twice $CHECK_NODE)" ""
done

# A compactor that lost against the other may have stopped (its span rolled
# back): one more run takes what is left, and then no old row stays.
ns_start compactor-again "$TOLLMARK_BIN/compressor"
ns_wait_exit "$NS_PID" 240
ns_expect_eq "a further run: status" "$NS_STATUS" 0
ns_expect_eq "no old row left in user" "$(galera_sql 2 "select count(*) from user where ip like '10.9.%'")" 0
for CHECK_NODE in 1 2 3; do
  ns_expect_eq "node $CHECK_NODE: sums over the archives" "$(archive_sums $CHECK_NODE | cut -d' ' -f2-)" \
    "$(cut -d' ' -f2- <<<"$old_sums")"
  ns_expect_eq "node $CHECK_NODE: no span, address and protocol archived twice" "$(twice $CHECK_NODE)" ""
done

stream_stop stream
ns_check "tollflow counted every record" ns_wait_grep "$NS_WORK/debug.log" " ip:$(( STREAM_SENT * 2 )) " 30
ns_stop "$flow" TERM 120
ns_expect_eq "tollflow: status after SIGTERM" "$NS_STATUS" 0
for CHECK_NODE in 1 2 3; do
  echo "  node $CHECK_NODE:"
  check_db $CREDIT "0:$STREAM_SENT"
done
ns_expect_eq "no spool left" "$(compgen -G '/var/tmp/tollflow.dump.spool*' | grep -v '\.lock$' || true)" ""

ns_done
