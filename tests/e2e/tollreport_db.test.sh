#!/usr/bin/env bash
# tollreport over a billing database that tolleth -r filled from known
# captures and the compactor compacted in part, and tollflow added a day of
# flows to: on a private MariaDB (as the
# report account of grants.sql, which may only read) and on an SQLite file.
# Per account, host, protocol, day and hour its figures equal an
# independent SQL over user and the archive tables, the accounts' bytes in
# equal their charges (c_limit before less after), CSV, JSON and the table
# give the same numbers, and bad input ends with a message and status 2 or
# 1 and nothing on standard output.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/../lib/mariadb.sh"
need_tools python3 sqlite3 mariadb

TOLLETH=${TOLLMARK_BIN:?}/tolleth
REPORT=$TOLLMARK_BIN/tollreport
FRAMES="python3 ${TOLLMARK_FIXTURES:?}/pcap/craft.py"
export TZ=UTC
LIMIT=1000000
PERIOD=(--from 2024-03-01 --to 2024-04-30)
FROM=2024-03-01 UNTIL=2024-05-01  # the same period for the independent SQL

mariadb_start "$NS_WORK/mariadb" || { ns_fail "private MariaDB"; ns_done; }
trap 'rc=$?; mariadb_stop; (exit $rc); _ns_cleanup' EXIT

# billing.conf for DRIVER (mysql or sqlite3), name=value lines as the
# compactor reads them.
write_config() {
  {
    echo "logfile=$NS_WORK/traffic.log"
    echo "dumpfile=/var/tmp/tolleth.dump"
    echo "debugfile=/dev/null"
    echo "headers=eth 14 1"
    echo "device=eth0"
    echo "segment=10.0.0.0 255.0.0.0"
    echo "writemode=database"
    echo "alternation=off"
    echo "flush=10"
    echo "fdelay=5"
    echo "actuality=744"
    echo "minter=100"
    echo "dport=7321"
    if [ "$1" = sqlite3 ]; then
      echo "dbdriver=sqlite3"
      echo "mysqldatabase=$NS_WORK/billing.db"
    else
      echo "serveraddress=$MARIADB_SOCKET"
      echo "mysqluser=tollmark"
      echo "mysqlpassword=tollmark"
      echo "mysqldatabase=tollmark"
      echo "reportuser=tollmark_report"
      echo "reportpassword=report-secret"
    fi
  } | ns_config
}

# Frames every 20 minutes from capture second START on for two days, both
# directions, towards four local hosts (10.0.3.5 in no staff network),
# TCP, UDP and ICMP, 100 to 1499 bytes.
frames() {
  awk -v start="$1" 'BEGIN {
    split("10.0.1.1 10.0.1.2 10.0.2.1 10.0.3.5", hosts, " ")
    split("tcp udp icmp", protos, " ")
    for (i = 0; i < 144; i++) {
      local = hosts[1 + i % 4]; remote = sprintf("192.0.2.%d", 1 + i % 3)
      proto = protos[1 + i % 3]; size = 100 + (i * 97) % 1400
      a = proto == "icmp" ? 8 : 80; b = proto == "icmp" ? 0 : 1000
      if (i % 5 < 3) print start + i * 1200, remote, local, proto, a, b, "len=" size
      else print start + i * 1200, local, remote, proto, b, a, "len=" size
    }
  }'
}

store() {  # store NAME START: tolleth -r over two days of frames
  frames "$2" | $FRAMES pcap "$NS_WORK/$1.pcap"
  rm -f /var/tmp/tolleth.dump* /tmp/tolleth.*
  ns_start "$1" "$TOLLETH" -r "$NS_WORK/$1.pcap"
  ns_wait_exit "$NS_PID" 120
  ns_expect_eq "$DRIVER: tolleth -r $1: status 0" "$NS_STATUS" 0
}

key_sql() {  # the key's expression, as an operator would type it
  case "$DRIVER:$1" in
    *:account) echo vg_id ;; *:host) echo ip ;; *:protocol) echo protnum ;;
    mysql:day) echo "date_format(timeto,'%Y-%m-%d')" ;;
    mysql:hour) echo "date_format(timeto,'%Y-%m-%d %H:00')" ;;
    sqlite3:day) echo "substr(timeto,1,10)" ;;
    sqlite3:hour) echo "substr(timeto,1,13)||':00'" ;;
  esac
}
sql() {
  if [ "$DRIVER" = sqlite3 ]; then
    sqlite3 -batch -noheader -separator , "$NS_WORK/billing.db" "$1"
  else
    mariadb_sql "$1" | tr '\t' ,
  fi
}
archives() {
  if [ "$DRIVER" = sqlite3 ]; then sql "select name from sqlite_master where type='table' and name like 'traf%'"
  else sql "show tables like 'traf%'"; fi
}

# The independent figures: KEY[,KEY2],bytes in,bytes out,rows over user
# and every archive, sorted as text.
independent() {
  local keys=k0 exprs t rows
  exprs="$(key_sql "$1") as k0"
  if [ $# -gt 1 ]; then keys="k0, k1"; exprs="$exprs, $(key_sql "$2") as k1"; fi
  rows="select $exprs, cin, cout from user where timeto>='$FROM' and timeto<'$UNTIL'"
  for t in $(archives); do
    rows="$rows union all select $exprs, cin, cout from $t where timeto>='$FROM' and timeto<'$UNTIL'"
  done
  sql "select $keys, sum(cin), sum(cout), count(*) from ($rows) r group by $keys" | LC_ALL=C sort
}

report_csv() {  # report_csv KEY...: the report's CSV rows as KEY,in,out,records, sorted
  "$REPORT" "${PERIOD[@]}" --format csv "$@" >"$NS_WORK/out.csv" 2>"$NS_WORK/out.err"
  ns_expect_eq "$DRIVER: tollreport $*: status 0 $(cat "$NS_WORK/out.err")" "$?" 0 >&2
  local fields=1-4
  case "$*" in *,*) fields=1-5 ;; esac
  tail -n +2 "$NS_WORK/out.csv" | tr -d '\r' | cut -d, -f"$fields" | LC_ALL=C sort
}

# The table's and the JSON's groups as the CSV's, and the table's totals
# row as the sums of the CSV's.
same_in_every_format() {
  "$REPORT" "${PERIOD[@]}" --by "$1" --format csv >"$NS_WORK/f.csv"
  "$REPORT" "${PERIOD[@]}" --by "$1" --format json >"$NS_WORK/f.json"
  "$REPORT" "${PERIOD[@]}" --by "$1" >"$NS_WORK/f.table"
  python3 - "$NS_WORK/f.csv" "$NS_WORK/f.json" "$NS_WORK/f.table" "$1" <<'PY'
import csv, json, re, sys
key = sys.argv[4]
with open(sys.argv[1], newline="") as f:
    rows = [(r[key], int(r["bytes_in"]), int(r["bytes_out"]), int(r["records"]), r["archive"]) for r in csv.DictReader(f)]
doc = json.load(open(sys.argv[2]))
from_json = [(str(g[key]), g["bytes_in"], g["bytes_out"], g["records"], "1" if g["archived"] else "0") for g in doc["groups"]]
assert from_json == rows, (from_json, rows)
sums = [sum(r[i] for r in rows) for i in (1, 2, 3)]
assert [doc["totals"][k] for k in ("bytes_in", "bytes_out", "records")] == sums, doc["totals"]
lines = open(sys.argv[3]).read().splitlines()
assert lines[0].startswith("Period: 2024-03-01 00:00:00 to 2024-05-01 00:00:00"), lines[0]
table = []
for line in lines[2:]:
    if line.startswith("("): continue
    cells = re.split(r"  +", line.strip())
    if cells[0] == "TOTAL":
        assert [int(c) for c in cells[1:4]] == sums, (cells, sums)
        continue
    k = cells[0].replace(" (none)", "")
    table.append((k, int(cells[1]), int(cells[2]), int(cells[3]), "1" if cells[-1] == "yes" else "0"))
assert table == rows, (table, rows)
PY
}

run_case() {
  DRIVER=$1
  write_config "$DRIVER"
  if [ "$DRIVER" = sqlite3 ]; then
    rm -f "$NS_WORK"/billing.db*
    sqlite3 "$NS_WORK/billing.db" <"$TOLLMARK_SOURCE/packaging/schema-sqlite.sql"
  else
    ( echo "set @agent_password='agent-secret', @compactor_password='compactor-secret', @report_password='report-secret';"
      cat "$TOLLMARK_SOURCE/packaging/grants.sql" ) | mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" tollmark ||
      ns_fail "grants.sql"
  fi
  sql "insert into staff values ('10.0.1.0/24', 17); insert into staff values ('10.0.2.0/24', 18);
       insert into vgroups (vg_id, c_limit) values (17, $LIMIT); insert into vgroups (vg_id, c_limit) values (18, $LIMIT);"

  # March's rows compacted into traf202403, April's left in user.
  store march 0
  ns_start compressor "$TOLLMARK_BIN/compressor"
  ns_wait_exit "$NS_PID" 120
  ns_expect_eq "$DRIVER: compressor: status 0" "$NS_STATUS" 0
  ns_expect_eq "$DRIVER: March compacted" "$(archives) $(sql 'select count(*) from user')" "traf202403 0"
  store april $((32 * 86400))
  [ "$(sql 'select count(*) from user')" -gt 0 ] || ns_fail "$DRIVER: April's rows in user"

  local key
  for key in account host protocol day hour; do
    ns_expect_eq "$DRIVER: by $key as the independent SQL" "$(report_csv --by "$key")" "$(independent "$key")"
    same_in_every_format "$key" || ns_fail "$DRIVER: by $key: the formats differ"
  done
  ns_expect_eq "$DRIVER: by account,day as the independent SQL" "$(report_csv --by account,day)" \
    "$(independent account day)"

  # Each account's bytes in are what it was charged.
  local charged reported
  charged=$(sql "select vg_id, $LIMIT - c_limit from vgroups order by vg_id" | tr '\n' ' ')
  reported=$("$REPORT" "${PERIOD[@]}" --format csv | tr -d '\r' | awk -F, '$1 == 17 || $1 == 18 { printf "%s,%s ", $1, $2 }')
  ns_expect_eq "$DRIVER: the charges" "$reported" "$charged"
  ns_check "$DRIVER: c_limit shown" grep -q "^17,.*,$(sql 'select c_limit from vgroups where vg_id=17'),1" \
    <("$REPORT" "${PERIOD[@]}" --format csv | tr -d '\r')
  ns_expect_eq "$DRIVER: one account, its archive marked" \
    "$("$REPORT" "${PERIOD[@]}" --account 18 --by protocol --format csv | tr -d '\r' | cut -d, -f5 | sort -u | tr '\n' ' ')" \
    "1 archive "
  ns_expect_eq "$DRIVER: April alone holds no archive row" \
    "$("$REPORT" --from 2024-04 --to 2024-04 --format csv | tr -d '\r' | tail -n +2 | cut -d, -f6 | sort -u)" "0"
  ns_expect_eq "$DRIVER: one host" "$("$REPORT" "${PERIOD[@]}" --host 10.0.2.1 --by host --format csv | tr -d '\r' | cut -d, -f1-2 | tail -n 1)" \
    "$(independent host | grep '^10\.0\.2\.1,' | cut -d, -f1-2)"
  ns_expect_eq "$DRIVER: top 2 hosts by bytes in" \
    "$("$REPORT" "${PERIOD[@]}" --by host --top 2 --format csv | tr -d '\r' | tail -n +2 | cut -d, -f1-2)" \
    "$(independent host | sort -t, -k2,2nr | head -n 2 | cut -d, -f1-2)"

  # Flows through tollflow, stored at its stop under today's date: today's
  # report is the independent SQL of today, and its bytes in per account
  # what tollflow charged.
  local before_flow after_flow flow key2
  before_flow=$(sql "select vg_id, c_limit from vgroups order by vg_id")
  ns_start tollflow "$TOLLMARK_BIN/tollflow"
  flow=$NS_PID
  ns_check "$DRIVER: tollflow listening" ns_wait_log "tollflow[$flow]: listening port 7321" 10
  cat >"$NS_WORK/flows.json" <<'JSON'
[
 {"seq": 0, "records": [["198.51.100.1", "10.0.1.1", 3, 4000, 80, 40000, 6],
                        ["10.0.1.1", "198.51.100.1", 2, 700, 40000, 80, 6],
                        ["198.51.100.7", "10.0.2.1", 5, 9100, 53, 5353, 17]]},
 {"seq": 3, "records": [["198.51.100.1", "10.0.1.2", 1, 1234, 80, 40001, 6],
                        ["198.51.100.9", "10.0.3.5", 1, 555, 0, 0, 1]]}
]
JSON
  python3 "$TOLLMARK_FIXTURES/netflow/nf5.py" send 7321 "$NS_WORK/flows.json" >/dev/null
  kill -TERM "$flow"
  ns_wait_exit "$flow" 60
  ns_expect_eq "$DRIVER: tollflow: status 0" "$NS_STATUS" 0
  PERIOD=(--from today --to today)
  FROM=$(date +%F) UNTIL=$(date -d tomorrow +%F)
  for key2 in account host protocol; do
    ns_expect_eq "$DRIVER: today by $key2 as the independent SQL" "$(report_csv --by "$key2")" "$(independent "$key2")"
  done
  after_flow=$(sql "select vg_id, c_limit from vgroups order by vg_id")
  charged=$(join -t, <(echo "$before_flow") <(echo "$after_flow") | awk -F, '$2 != $3 { printf "%s,%s ", $1, $2 - $3 }')
  reported=$("$REPORT" "${PERIOD[@]}" --format csv | tr -d '\r' | awk -F, '($1 == 17 || $1 == 18) && $2 > 0 { printf "%s,%s ", $1, $2 }')
  ns_expect_eq "$DRIVER: today's charges" "$reported" "$charged"
  ns_expect_eq "$DRIVER: tollflow's bytes in of account 17 and 18" "$charged" "17,5234 18,9100 "
  PERIOD=(--from 2024-03-01 --to 2024-04-30)
  FROM=2024-03-01 UNTIL=2024-05-01

  # Bad input: a message, status 2 or 1, and nothing on standard output.
  local args want status
  while IFS='|' read -r want args message; do
    eval "set -- $args"
    "$REPORT" "$@" >"$NS_WORK/bad.out" 2>"$NS_WORK/bad.err"
    status=$?
    ns_expect_eq "$DRIVER: $args: status" "$status" "$want"
    ns_check "$DRIVER: $args: the message" grep -qF "$message" "$NS_WORK/bad.err"
    ns_check "$DRIVER: $args: nothing shown" test ! -s "$NS_WORK/bad.out"
  done <<CASES
2|--by acount|tollreport: unknown --by key 'acount' (account, host, protocol, day or hour)
2|--from 2024-03-02 --to 2024-03-01|tollreport: the period ends before it starts (from 2024-03-02 00:00:00 to 2024-03-02 00:00:00)
2|--account 99|tollreport: account 99 does not exist (no row of vgroups holds it)
1|-c $NS_WORK/unreachable.conf|tollreport: cannot connect to the database: 
CASES
}

printf 'serveraddress=%s\nmysqldatabase=tollmark\n' "$NS_WORK/no-such.sock" >"$NS_WORK/unreachable.conf"
run_case mysql
printf 'dbdriver=sqlite3\nmysqldatabase=%s\n' "$NS_WORK/no-such.db" >"$NS_WORK/unreachable.conf"
run_case sqlite3
ns_done
