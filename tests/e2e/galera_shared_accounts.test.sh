#!/usr/bin/env bash
# Three writers, one on each node of a three-node Galera cluster
# (tests/lib/galera.sh), each with four connections and 50,000 records over
# the same 2,000 accounts, every batch of one charging nearly every account,
# the writers walking the accounts in opposite orders. The connections of a
# writer take turns at the charge, so none waits for a sibling's account
# rows with its own rows locked: every writer stores all its records with
# no batch given up after its tries and no wait for a lock running out, and
# every node holds each row once and every charge exact. Three times, on
# fresh tables (with the connections racing for the accounts instead, a
# writer gave batches up in nearly every run).
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/../lib/galera.sh"

galera_test_cluster

ACCOUNTS=2000
fresh_tables() {
  galera_sql 1 "truncate table user; truncate table vgroups; truncate table staff; truncate table writer_progress;
    insert into staff select concat('10.', seq div 256, '.', seq % 256, '.0/24'), seq from seq_1_to_$ACCOUNTS;
    insert into vgroups select seq, 1000000000000, '2001-01-01 00:00:00' from seq_1_to_$ACCOUNTS"
  # Every node holds them before the writers read the staff map there.
  for n in 1 2 3; do galera_sql "$n" "select count(*) from staff" >/dev/null; done
}

for run in 1 2 3; do
  fresh_tables
  ns_start "writers$run" "$TOLLMARK_BIN/shared_account_writers" 50000 "$ACCOUNTS" \
    127.0.0.1,127.0.0.2,127.0.0.3 127.0.0.2,127.0.0.3,127.0.0.1 127.0.0.3,127.0.0.1,127.0.0.2
  ns_wait_exit "$NS_PID" 240
  sed 's/^/  /' "$NS_WORK/writers$run.out"
  ns_expect_eq "run $run: every writer stored everything, each row once, every charge exact" "$NS_STATUS" 0
  ns_expect_eq "run $run: no batch given up" "$(grep -c ', [1-9][0-9]* given up' "$NS_WORK/writers$run.out")" 0
  ns_expect_eq "run $run: no lock wait ran out" "$(grep -c 'Lock wait timeout' "$NS_WORK/writers$run.out" "$NS_WORK/writers$run.err" | awk -F: '{ s += $2 } END { print s }')" 0
done

ns_done
