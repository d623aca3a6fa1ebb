#!/usr/bin/env bash
# tolleth on the billing database of an older installation: only user,
# vgroups and staff. A writer whose account may create writer_progress
# creates it and stores; one whose account may not says what to load at
# each failed write and keeps the records in the spool, and the first writer
# after the schema is loaded stores them, each once. A MyISAM user table
# gets a warning from every writer that stores.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"
. "$(dirname "$0")/../lib/mariadb.sh"

mariadb_start "$NS_WORK/mariadb" || { ns_fail "private MariaDB"; ns_done; }
trap 'rc=$?; mariadb_stop; (exit $rc); _ns_cleanup' EXIT

# The older database, and the account its agents had: no right on
# writer_progress, no right to create tables.
mariadb_sql "drop table writer_progress;
             insert into staff values ('10.0.0.0/24', 17), ('10.0.1.0/24', 18);
             insert into vgroups (vg_id, c_limit) values (17, 100000), (18, 50000);
             create user 'older'@'localhost' identified by 'older pw';
             grant insert on tollmark.user to 'older'@'localhost';
             grant select, update on tollmark.vgroups to 'older'@'localhost';
             grant select on tollmark.staff to 'older'@'localhost';"

db_config() {
  flush_config writemode database serveraddress localhost mysqldatabase tollmark "$@"
}
rows() { mariadb_sql "select ip, cin, cout, vg_id from user order by ip, remote"; }
credit() { mariadb_sql "select vg_id, c_limit from vgroups order by vg_id" | tr '\t\n' ': '; }
# The writers' lines of the system log, with their severity.
writer_lines() { ns_log_lines | grep -F 'tolleth (writing): ' || true; }
log_lacks() { ! ns_log_has "$1"; }
missing_line="daemon.err tolleth (writing): table writer_progress is missing: load schema.sql into database tollmark"

# Every second IPv4 frame counts; the flush at second 11 hands the first
# three records to a writer, the stop the fourth.
frames_pcap "$NS_WORK/first.pcap" <<'FRAMES'
0 10.0.0.1 8.8.8.8 tcp 1025 80 len=100
0 10.0.0.1 8.8.8.8 tcp 1025 80 len=200
1 8.8.8.8 10.0.0.1 tcp 80 1025 len=300
1 8.8.8.8 10.0.0.1 tcp 80 1025 len=400
2 1.1.1.1 10.0.1.2 udp 53 999 len=60
2 1.1.1.1 10.0.1.2 udp 53 999 len=70
2 10.0.2.3 9.9.9.9 icmp 0 0 len=84
2 10.0.2.3 9.9.9.9 icmp 0 0 len=96
12 8.8.4.4 10.0.0.1 tcp 443 1026 len=1000
12 8.8.4.4 10.0.0.1 tcp 443 1026 len=1500
FRAMES

# The account may not create writer_progress: nothing is stored, every
# failed write says what is missing, and the records wait in the spool.
flush_fresh
db_config mysqluser older mysqlpassword "older pw"
ns_start denied "$TOLLETH" -r "$NS_WORK/first.pcap"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "writes failed: status 1" "$NS_STATUS" "1"
failed=$(ns_log_count "error writing to database tollmark")
ns_check "a writer failed" test "$failed" -ge 1
ns_expect_eq "the missing table named at each failed write" "$(writer_lines | grep -cxF "$missing_line")" "$failed"
ns_expect_eq "nothing stored" "$(mariadb_sql 'select count(*) from user')" "0"
ns_expect_eq "no account charged" "$(credit)" "17:100000 18:50000 "
ns_expect_eq "the four records wait in the spool" "$(spool_records)" "4"
ns_check "no table created" test -z "$(mariadb_sql "show tables like 'writer_progress'")"

# The operator loads the schema and gives the old account its rights on
# the new table: the next writer stores the spooled records and its own.
mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" tollmark <"$TOLLMARK_SOURCE/packaging/schema.sql"
mariadb_sql "grant select, insert, delete on tollmark.writer_progress to 'older'@'localhost'"
frames_pcap "$NS_WORK/second.pcap" <<'FRAMES'
0 10.0.1.7 8.8.8.8 udp 1 2 len=100
0 10.0.1.7 8.8.8.8 udp 1 2 len=120
FRAMES
rm -f /tmp/tolleth.*
ns_log_mark
db_config mysqluser older mysqlpassword "older pw"
ns_start loaded "$TOLLETH" -r "$NS_WORK/second.pcap"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "schema loaded: status 0" "$NS_STATUS" "0"
ns_expect_eq "the spooled and the new records, each once" "$(rows)" "$(printf '%s\n' \
  $'10.0.0.1\t1500\t0\t17' \
  $'10.0.0.1\t400\t200\t17' \
  $'10.0.1.2\t70\t0\t18' \
  $'10.0.1.7\t0\t120\t18' \
  $'10.0.2.3\t0\t96\t0')"
ns_expect_eq "each charge once" "$(credit)" "17:98100 18:49930 "
ns_expect_eq "the spool holds no record" "$(spool_records)" "0"
ns_check "nothing said missing any more" log_lacks "is missing"

# An account with every right on the database (the one that, before, saw
# every write fail on the missing table): the writer creates it.
mariadb_sql "drop table writer_progress; delete from user; update vgroups set c_limit = 100000 where vg_id = 17;
             update vgroups set c_limit = 50000 where vg_id = 18"
flush_fresh
db_config mysqluser tollmark mysqlpassword tollmark
ns_start creates "$TOLLETH" -r "$NS_WORK/first.pcap"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "writer_progress created: status 0" "$NS_STATUS" "0"
ns_expect_eq "created once, by the first writer with records" \
  "$(writer_lines | grep -cxF "daemon.notice tolleth (writing): created table writer_progress in database tollmark")" "1"
ns_expect_eq "rows stored" "$(mariadb_sql 'select count(*) from user')" "4"
ns_expect_eq "accounts charged" "$(credit)" "17:98100 18:49930 "
ns_check "no spool" test ! -e "$SPOOL"

# A MyISAM user table: each writer that stores warns once (the flush at
# second 11 and the stop), and still stores.
mariadb_sql "alter table user engine=MyISAM; delete from user"
flush_fresh
db_config mysqluser tollmark mysqlpassword tollmark
ns_start myisam "$TOLLETH" -r "$NS_WORK/first.pcap"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "MyISAM: status 0" "$NS_STATUS" "0"
ns_expect_eq "one warning from each writer that stored" \
  "$(writer_lines | grep -c '^daemon\.warning tolleth (writing): table user of database tollmark is not transactional (engine MyISAM): ')" "2"
ns_check "the warning says how to convert" ns_log_has "convert it with ALTER TABLE user ENGINE=InnoDB"
ns_check "vgroups, InnoDB, is not named" log_lacks "table vgroups"
ns_expect_eq "rows stored on MyISAM too" "$(mariadb_sql 'select count(*) from user')" "4"

ns_done
