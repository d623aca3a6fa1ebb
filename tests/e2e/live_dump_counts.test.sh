#!/usr/bin/env bash
# tollreport --live, adding tolleth's dump file to the database, again and
# again while the agent flushes every second: every report's bytes in per
# account (rows of `user` and the dump's records that count) stay within the
# bytes sent so far and never go backwards, also while a writer waits for
# the database with the records it took; after the stop the rows, the
# charges and a last report equal the bytes sent.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"
. "$(dirname "$0")/../lib/mariadb.sh"
TOLLREPORT=${TOLLMARK_BIN:?}/tollreport

mariadb_start "$NS_WORK/mariadb" || { ns_fail "private MariaDB"; ns_done; }
trap 'rc=$?; mariadb_stop; (exit $rc); _ns_cleanup' EXIT
mariadb_sql "insert into staff values ('10.0.0.0/24', 17), ('10.0.1.0/24', 18);
             insert into vgroups (vg_id, c_limit) values (17, 10000000), (18, 10000000);"

ns_veth tm0 tm1 || { ns_fail "veth pair"; ns_done; }
ns_peer peer tm1 || { ns_fail "peer namespace"; ns_done; }

TRUTH=$NS_WORK/truth        # "account bytes" lines: the bytes in sent so far
STOP_READING=$NS_WORK/stop-reading
printf '17 0\n18 0\n' >"$TRUTH"

# The reader: the report per account as CSV again and again until told to
# stop (at most 100000 readings, 300 seconds), each reading held against the
# truth read after it and against the reading before it. Its findings go to
# standard output.
cat >"$NS_WORK/reader.py" <<'READER'
import csv, io, subprocess, sys, time, os
report, dump, truth_file, stop = sys.argv[1:5]
last = {}
readings = failures = 0
limit = time.monotonic() + 300
while not os.path.exists(stop) and readings < 100000 and time.monotonic() < limit:
    r = subprocess.run([report, "--by", "account", "--format", "csv", "--live", dump], capture_output=True, text=True)
    truth = dict(line.split() for line in open(truth_file) if line.strip())
    readings += 1
    if r.returncode != 0:
        failures += 1
        print("reading %d failed: %s" % (readings, r.stderr.strip()), flush=True)
        continue
    if r.stderr.strip():
        print("reading %d: %s" % (readings, r.stderr.strip()), flush=True)
    got = {row["account"]: int(row["bytes_in"]) for row in csv.DictReader(io.StringIO(r.stdout))}
    for account in ("17", "18"):
        total = got.get(account, 0)
        if total > int(truth[account]):
            print("reading %d: account %s at %d, more than the %s sent" % (readings, account, total, truth[account]),
                  flush=True)
        if total < last.get(account, 0):
            print("reading %d: account %s went back from %d to %d" % (readings, account, last[account], total),
                  flush=True)
        last[account] = max(total, last.get(account, 0))
print("readings %d failed %d" % (readings, failures), flush=True)
READER

flush_fresh
flush_config device tm0 flush 1 fdelay 1 alternation off writemode database serveraddress localhost \
  mysqluser tollmark mysqlpassword tollmark mysqldatabase tollmark debug 132
ns_start agent "$TOLLETH" -D
agent=$NS_PID
ns_check "capture open" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10 || ns_done
ns_start reader python3 "$NS_WORK/reader.py" "$TOLLREPORT" "$DUMP" "$TRUTH" "$STOP_READING"
reader=$NS_PID

writers() { debug_count "[STATE] parent: synchronized with write child"; }
declare -A sent=([17]=0 [18]=0)
# Round r: a host of each account receives three frames from a remote host
# of its own and sends one; the truth grows before the frames go out.
send_round() {
  local r=$1 len=$((100 + $1 * 10)) list=""
  sent[17]=$((sent[17] + 3 * len))
  sent[18]=$((sent[18] + 3 * len))
  printf '17 %s\n18 %s\n' "${sent[17]}" "${sent[18]}" >"$TRUTH.new" && mv "$TRUTH.new" "$TRUTH"
  for k in 0 1; do
    list+="0 192.0.2.$r 10.0.$k.$r udp 53 5353 len=$len"$'\n'
    list+="0 192.0.2.$r 10.0.$k.$r udp 53 5353 len=$len count=2"$'\n'
    list+="0 10.0.$k.$r 192.0.2.$r udp 5353 53 len=60"$'\n'
  done
  printf '%s' "$list" | ip netns exec peer $FRAMES send tm1
}
# Each round waits for two more flushes: its records are dumped while active,
# then handed to a writer.
after_flushes() {
  local want=$(($(writers) + $1))
  _ns_poll 20 sh -c "[ \$(cut -d' ' -f3- '$DEBUG_LOG' | grep -cFx '[STATE] parent: synchronized with write child') -ge $want ]"
}

for r in 1 2 3 4 5; do
  send_round "$r"
  ns_check "round $r: two more flushes" after_flushes 2
done

# The accounts' rows locked by another transaction: the next writer waits
# at its charge, with the records it took, over several flushes.
coproc LOCKER { mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" --unbuffered -N -B tollmark; }
ns_adopt "$LOCKER_PID"
echo "begin; select count(*) from vgroups for update; select 'locked';" >&"${LOCKER[1]}"
read -r -t 10 locked <&"${LOCKER[0]}"; read -r -t 10 locked <&"${LOCKER[0]}"
ns_expect_eq "the accounts' rows are locked" "$locked" "locked"
ns_log_mark
send_round 6
ns_check "a writer waits for the database" \
  _ns_poll 20 sh -c "[ \$(cut -d' ' -f3- '$DEBUG_LOG' | grep -cFx '[STATE] flushing delayed (writing == 1, lck == 0, may_write == 1)') -ge 3 ]"
echo "commit; select 'free';" >&"${LOCKER[1]}"
read -r -t 30 free <&"${LOCKER[0]}"
ns_expect_eq "the lock let go" "$free" "free"
exec {LOCKER[1]}>&-

for r in 7 8 9 10; do
  send_round "$r"
  ns_check "round $r: two more flushes" after_flushes 2
done
send_round 11
ns_check "round 11: its records dumped" after_flushes 1

ns_stop "$agent" TERM 60
ns_expect_eq "stop: status 1" "$NS_STATUS" "1"
touch "$STOP_READING"
ns_wait_exit "$reader" 60
findings=$(cat "$NS_WORK/reader.out")
readings=$(sed -n 's/^readings \([0-9]*\) failed \([0-9]*\)$/\1/p' <<<"$findings")
ns_check "the reader read many times ($readings)" test "${readings:-0}" -ge 20
ns_expect_eq "every reading within the truth, none backwards, none failed" \
  "$(grep -v '^readings ' <<<"$findings")" ""
ns_expect_eq "no reading failed" "$(sed -n 's/^readings [0-9]* failed //p' <<<"$findings")" "0"

truth="17 ${sent[17]}"$'\n'"18 ${sent[18]}"
ns_expect_eq "the rows hold the bytes sent" \
  "$(mariadb_sql "select vg_id, sum(cin) from user where vg_id in (17, 18) group by vg_id order by vg_id" | tr '\t' ' ')" \
  "$truth"
ns_expect_eq "the accounts are charged the bytes sent" \
  "$(mariadb_sql "select vg_id, 10000000 - c_limit from vgroups order by vg_id" | tr '\t' ' ')" "$truth"
ns_expect_eq "a report after the stop: the bytes sent" \
  "$("$TOLLREPORT" --by account --format csv --live "$DUMP" | awk -F, '$1 == 17 || $1 == 18 { print $1, $2 }')" "$truth"
ns_check "the stop left no dump file" test ! -e "$DUMP"
ns_expect_eq "the flushes noted as done" \
  "$(mariadb_sql "select started_run = done_run and started_serial = done_serial from flush_progress")" 1

ns_done
