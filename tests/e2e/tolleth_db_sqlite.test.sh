#!/usr/bin/env bash
# tolleth storing into an SQLite billing file (dbdriver sqlite3) over capture
# files, with no database server: a new file is made and given the schema
# only where its directory exists; a file of the three old tables gets
# writer_progress; and a file that cannot be had -- its directory missing,
# read-only, on a full file system, locked by another process past the busy
# time-out -- keeps the records in the spool, and the next writer stores
# each of them once, with its charge.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"

BILLING=$NS_WORK/billing
mkdir -p "$BILLING"
db_file=
file_config() { flush_config writemode database dbdriver sqlite3 mysqldatabase "$1"; }
sql() { sqlite3 -batch -noheader -separator ' ' -cmd ".timeout 10000" "$db_file" "$1"; }
accounts() {
  sql "insert into staff values ('10.0.0.0/24', 17);
       insert into vgroups (vg_id, c_limit) values (17, 100000);"
}

# One record of LEN bytes in towards the local host LOCAL (every second
# frame counts), stored by tolleth -r; NS_STATUS is its exit status.
store_one() {
  local name=$1 local=$2 len=$3
  frames_pcap "$NS_WORK/$name.pcap" <<FRAMES
0 8.8.8.8 $local tcp 80 1025 len=$len
0 8.8.8.8 $local tcp 80 1025 len=$len
FRAMES
  rm -f /tmp/tolleth.*
  ns_log_mark
  ns_start "$name" "$TOLLETH" -r "$NS_WORK/$name.pcap"
  ns_wait_exit "$NS_PID" 60
}
# Each of these hosts stored once with its bytes, in the order given.
stored_once() { sql "select ip, count(*), sum(cin) from user group by ip order by ip"; }

# A new file where no directory is: nothing is made elsewhere; the record
# waits in the spool and the reason is logged.
flush_fresh
db_file=$BILLING/new/billing.db
file_config "$db_file"
store_one missing-dir 10.0.0.1 100
ns_expect_eq "no directory: status 1" "$NS_STATUS" 1
ns_check "the reason logged" ns_log_has \
  "database connection: directory $BILLING/new of database file billing.db does not exist"
ns_check "no file made" test ! -e "$db_file"
ns_expect_eq "the record waits in the spool" "$(spool_records)" 1

# The directory made: the file is made with the schema, and the spooled
# record and the new one stored.
mkdir "$BILLING/new"
store_one new-file 10.0.0.2 200
ns_expect_eq "a new file: status 0" "$NS_STATUS" 0
ns_check "the schema given" ns_log_has "gave database file $db_file the schema"
ns_expect_eq "both records stored" "$(stored_once)" "$(printf '%s\n' '10.0.0.1 1 100' '10.0.0.2 1 200')"
ns_expect_eq "in WAL" "$(sql 'pragma journal_mode')" wal
ns_expect_eq "times as local text" "$(sql 'select typeof(timefrom), timefrom from user where ip = '\''10.0.0.1'\''')" \
  "text 2024-03-01 12:00:00"
ns_expect_eq "the spool holds no record" "$(spool_records)" 0

# A file of the three old tables is used as it is, writer_progress added.
flush_fresh
db_file=$BILLING/old.db
sqlite3 "$db_file" <"${TOLLMARK_SOURCE:?}/packaging/schema-sqlite.sql"
sql "drop table writer_progress"
accounts
file_config "$db_file"
store_one old-file 10.0.0.3 300
ns_expect_eq "an old file: status 0" "$NS_STATUS" 0
ns_check "writer_progress added" ns_log_has "created table writer_progress in database $db_file"
ns_expect_eq "stored and charged" "$(stored_once) / $(sql 'select c_limit from vgroups')" "10.0.0.3 1 300 / 99700"

# The file read-only (its directory a read-only mount), then writable again.
flush_fresh
mount --bind "$BILLING" "$BILLING" && mount -o remount,bind,ro "$BILLING" || ns_fail "read-only mount"
store_one read-only 10.0.0.4 400
ns_expect_eq "a read-only file: status 1" "$NS_STATUS" 1
ns_expect_eq "the record waits in the spool" "$(spool_records)" 1
umount "$BILLING"
store_one writable 10.0.0.5 500
ns_expect_eq "writable again: status 0" "$NS_STATUS" 0
ns_expect_eq "both stored once, and charged" "$(stored_once) / $(sql 'select c_limit from vgroups')" \
  "$(printf '%s\n' '10.0.0.3 1 300' '10.0.0.4 1 400' '10.0.0.5 1 500') / 98800"

# Locked by another process longer than the busy time-out: the writer
# leaves its batch to the spool; once the lock is gone it is stored.
flush_fresh
mkfifo "$NS_WORK/lock.in"
ns_start locker sh -c 'exec sqlite3 -batch "$1" <"$2" >"$3"' _ "$db_file" "$NS_WORK/lock.in" "$NS_WORK/lock.out"
locker=$NS_PID
exec 7>"$NS_WORK/lock.in"
echo "begin exclusive; insert into vgroups (vg_id, c_limit) values (99, 0); select 'held';" >&7
ns_check "the other process holds the lock" ns_wait_grep "$NS_WORK/lock.out" held 10
store_one locked 10.0.0.6 600
ns_expect_eq "a locked file: status 1" "$NS_STATUS" 1
ns_expect_eq "the record waits in the spool" "$(spool_records)" 1
ns_check "the lock's failure logged" ns_log_has "database statement failed: 5: database is locked"
echo "rollback;" >&7
exec 7>&-
ns_wait_exit "$locker" 10
store_one unlocked 10.0.0.7 700
ns_expect_eq "unlocked: status 0" "$NS_STATUS" 0
ns_expect_eq "both stored once, and charged" "$(sql "select ip, count(*) from user where ip in ('10.0.0.6', '10.0.0.7') group by ip") / $(sql 'select c_limit from vgroups')" \
  "$(printf '%s\n' '10.0.0.6 1' '10.0.0.7 1') / 97500"

# A full file system (a small tmpfs): the records wait; with room again they
# are stored once.
flush_fresh
FULL=$NS_WORK/full
mkdir "$FULL"
mount -t tmpfs -o size=256k tmpfs "$FULL" || ns_fail "small tmpfs"
db_file=$FULL/billing.db
sqlite3 "$db_file" <"$TOLLMARK_SOURCE/packaging/schema-sqlite.sql"
accounts
sql "pragma journal_mode=WAL" >/dev/null
dd if=/dev/zero of="$FULL/filler" bs=4k 2>/dev/null || true
file_config "$db_file"
store_one full 10.0.0.8 800
ns_expect_eq "a full file system: status 1" "$NS_STATUS" 1
ns_expect_eq "the record waits in the spool" "$(spool_records)" 1
rm "$FULL/filler"
store_one room 10.0.0.9 900
ns_expect_eq "room again: status 0" "$NS_STATUS" 0
ns_expect_eq "both stored once, and charged" "$(stored_once) / $(sql 'select c_limit from vgroups')" \
  "$(printf '%s\n' '10.0.0.8 1 800' '10.0.0.9 1 900') / 98300"
ns_expect_eq "the spool holds no record" "$(spool_records)" 0
umount "$FULL"

# The main job's database half: the bundled capture charges the sample's
# accounts as packaging/examples/sample-charges.expected says, with no server.
ns_start sample "$TOLLMARK_SOURCE/scripts/sample-charges.sh" "$TOLLETH" "$NS_WORK/sample"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "the sample's charges: status 0" "$NS_STATUS" 0
ns_check "the charges shown are the expected ones" \
  ns_wait_grep "$NS_WORK/sample.out" "The charges are those of packaging/examples/sample-charges.expected." 1
ns_check "each account shown before and after" ns_wait_grep "$NS_WORK/sample.out" "$(printf '200\t500000\t497332')" 1

ns_done
