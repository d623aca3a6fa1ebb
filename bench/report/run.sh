#!/usr/bin/env bash
# tollreport over 10 M rows of user plus two monthly archives on a private
# MariaDB of its own (started and stopped here, by pid), against the same
# GROUP BY typed into the mariadb client, in interleaved rounds: the median
# and range of each one's wall time, and tollreport's peak RSS over the
# whole period and over one day (the same groups from far fewer rows: flat
# memory means the two are alike).
#   TOLLMARK_BENCH_ROWS=10000000 TOLLMARK_BENCH_ROUNDS=5 bench/report/run.sh
# The rows are made in the server by INSERT ... SELECT from a table of
# numbers, so generating them takes a minute, not an hour.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${TOLLMARK_BENCH_BUILD:-$src/build-release}
rows=${TOLLMARK_BENCH_ROWS:-10000000}
rounds=${TOLLMARK_BENCH_ROUNDS:-5}
if [ ! -x "$build/bin/tollreport" ]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLLMARK_TESTS=OFF >/dev/null
  cmake --build "$build" -j 6 --target tollreport >/dev/null
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/report-bench.XXXXXX")
. "$src/tests/lib/mariadb.sh"
trap 'mariadb_stop || true; rm -rf "$work"' EXIT
mariadb_start "$work/db"
# Room for the table in memory, as a production server has: both sides
# then read the same pages.
mariadb_sql "set global innodb_buffer_pool_size = 2147483648"

echo "generating $rows rows of user and $((rows / 10)) of each of traf202401, traf202402"
start=$(date +%s)
mariadb_sql "
  create table seq (n int primary key);
  set session max_recursive_iterations = 20000;
  insert into seq with recursive s(n) as (select 0 union all select n + 1 from s where n < 9999) select n from s;
  insert into user (ip, cin, cout, timefrom, timeto, protnum, mask, remote, ipport, remport, vg_id)
    select concat('10.0.', (n % 65536) div 256, '.', n % 256) as ip,
           40 + n % 1461, 40 + n % 997, t, t, elt(1 + n % 3, 6, 17, 1), '10.0.0.0/8', '192.0.2.1', 0, 0, 1 + n % 2000
      from (select a.n * 10000 + b.n as n,
                   timestamp('2024-03-01') + interval ((a.n * 10000 + b.n) * 2678399 div $rows) second as t
              from seq a join seq b where a.n * 10000 + b.n < $rows) r;"
for month in 01 02; do
  mariadb_sql "
    create table traf2024$month (ip varchar(45),cin bigint,cout bigint,timefrom datetime NOT NULL,timeto datetime NOT NULL,
                                 protnum bigint,mask varchar(49),vg_id int unsigned default 0) engine=InnoDB;
    insert into traf2024$month
      select concat('10.0.', (n % 65536) div 256, '.', n % 256), 4000 + n % 9000, 400 + n % 900,
             t, t, elt(1 + n % 3, 6, 17, 1), '10.0.0.0/8', 1 + n % 2000
        from (select a.n * 10000 + b.n as n,
                     timestamp('2024-$month-01') + interval ((a.n * 10000 + b.n) * 2419199 div ($rows div 10)) second as t
                from seq a join seq b where a.n * 10000 + b.n < $rows div 10) r;"
done
echo "generated in $(( $(date +%s) - start )) s"

printf 'serveraddress=%s\nmysqluser=tollmark\nmysqlpassword=tollmark\nmysqldatabase=tollmark\n' "$MARIADB_SOCKET" >"$work/billing.conf"
period="timeto>='2024-01-01 00:00:00' and timeto<'2024-04-01 00:00:00'"
client_sql="select vg_id, sum(cin), sum(cout), count(*) from (
  select vg_id, cin, cout from user where $period
  union all select vg_id, cin, cout from traf202401 where $period
  union all select vg_id, cin, cout from traf202402 where $period) r group by vg_id order by vg_id"
# Each side as a program of its own, for time(1).
printf '%s\n' "$client_sql" >"$work/client.sql"
printf '#!/bin/sh\nexec mariadb --no-defaults -utollmark -ptollmark --socket=%s -N -B tollmark <%s >/dev/null\n' \
  "$MARIADB_SOCKET" "$work/client.sql" >"$work/client"
printf '#!/bin/sh\nexec %s -c %s --from 2024-01 --to 2024-03 "$@" --format csv >/dev/null\n' \
  "$build/bin/tollreport" "$work/billing.conf" >"$work/report"
chmod +x "$work/client" "$work/report"
client() { "$work/client"; }
report() { "$work/report" "$@"; }
# Wall seconds and peak RSS (KiB) of one run.
timed() { /usr/bin/time -f '%e %M' -o "$work/time" "$@"; cat "$work/time"; }

# Same figures first.
diff <(mariadb --no-defaults -utollmark -ptollmark --socket="$MARIADB_SOCKET" -N -B tollmark -e "$client_sql" | tr '\t' ,) \
     <("$build/bin/tollreport" -c "$work/billing.conf" --from 2024-01 --to 2024-03 --format csv | tr -d '\r' | tail -n +2 | cut -d, -f1-4) \
  >/dev/null || { echo "tollreport and the client differ" >&2; exit 1; }
client; report  # warm both
: >"$work/client.t"; : >"$work/report.t"
for i in $(seq 1 "$rounds"); do
  if [ $((i % 2)) -eq 1 ]; then
    timed "$work/client" >>"$work/client.t"; timed "$work/report" >>"$work/report.t"
  else
    timed "$work/report" >>"$work/report.t"; timed "$work/client" >>"$work/client.t"
  fi
done
day_rss=$(timed "$build/bin/tollreport" -c "$work/billing.conf" --from 2024-03-15 --to 2024-03-15 --format csv | cut -d' ' -f2)
host_rss=$(timed "$work/report" --by host | cut -d' ' -f2)
python3 - "$work/client.t" "$work/report.t" "$rows" "$day_rss" "$host_rss" <<'PY'
import statistics, sys
def load(p): return [tuple(map(float, l.split())) for l in open(p) if l.strip()]
c, r = load(sys.argv[1]), load(sys.argv[2])
ct, rt = [x[0] for x in c], [x[0] for x in r]
print(f"rows in user: {int(sys.argv[3])}, plus {int(sys.argv[3]) // 10} in each of two archives; {len(c)} rounds")
print(f"mariadb client GROUP BY: median {statistics.median(ct):.2f} s (range {min(ct):.2f}-{max(ct):.2f})")
print(f"tollreport --by account:  median {statistics.median(rt):.2f} s (range {min(rt):.2f}-{max(rt):.2f})")
print(f"ratio of the medians: {statistics.median(rt) / statistics.median(ct):.2f} (goal <= 1.2)")
print(f"tollreport peak RSS: {max(x[1] for x in r) / 1024:.1f} MiB over the whole period (2000 groups), "
      f"{int(sys.argv[4]) / 1024:.1f} MiB over one day, {int(sys.argv[5]) / 1024:.1f} MiB by host (65536 groups)")
PY
