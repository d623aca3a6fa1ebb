#!/usr/bin/env bash
# The two database accounts of grants.sql are enough, and no more than
# enough: tolleth's writer stores and charges its records as tollmark_agent,
# and compressor compacts old rows as tollmark_compactor, both reading the
# example configuration with only the passwords and the paths filled in.
# grants.sql also runs whole on the database of an older installation,
# which has only user, vgroups and staff, and there the agent's writer
# creates writer_progress as schema.sql defines it.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$TOLLMARK_SOURCE/tests/e2e/packaging_lib.sh"
. "$TOLLMARK_SOURCE/tests/lib/mariadb.sh"
W=$NS_WORK
mariadb_start "$W/mariadb" || { echo "private MariaDB did not start"; exit 1; }
sql() { mariadb_sql "$1"; }

( echo "set @agent_password='agent pw''1', @compactor_password='compactor-pw';"
  cat "$TOLLMARK_SOURCE/packaging/grants.sql" ) \
  | mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" tollmark
ns_expect_eq "grants.sql loads" "$?" 0

# Exactly the rights the README names.
grants() { sql "show grants for '$1'@'localhost'" | grep -v '^GRANT USAGE ON \*\.\*' | LC_ALL=C sort; }
ns_expect_eq "the agents' rights" "$(grants tollmark_agent)" \
"GRANT INSERT ON \`tollmark\`.\`user\` TO \`tollmark_agent\`@\`localhost\`
GRANT SELECT ON \`tollmark\`.\`staff\` TO \`tollmark_agent\`@\`localhost\`
GRANT SELECT, INSERT, DELETE, CREATE ON \`tollmark\`.\`writer_progress\` TO \`tollmark_agent\`@\`localhost\`
GRANT SELECT, INSERT, UPDATE, CREATE ON \`tollmark\`.\`flush_progress\` TO \`tollmark_agent\`@\`localhost\`
GRANT SELECT, UPDATE ON \`tollmark\`.\`vgroups\` TO \`tollmark_agent\`@\`localhost\`"
ns_expect_eq "the compactor's rights" "$(grants tollmark_compactor)" \
"GRANT INSERT, CREATE ON \`tollmark\`.* TO \`tollmark_compactor\`@\`localhost\`
GRANT SELECT, DELETE ON \`tollmark\`.\`user\` TO \`tollmark_compactor\`@\`localhost\`"

sql "insert into staff values ('10.0.0.0/24', 17); insert into vgroups values (17, 1000000, '2026-01-01 00:00:00')"
# Rows written long ago, for the compactor: two TCP rows and one UDP row of
# one address within one span.
sql "insert into user values
  ('10.0.0.77', 100, 10, now() - interval 40 day, now() - interval 40 day, 6, '10.0.0.0/24', '192.0.2.9', 0, 0, 17),
  ('10.0.0.77', 200, 20, now() - interval 40 day, now() - interval 40 day + interval 1 minute, 6, '10.0.0.0/24', '192.0.2.9', 0, 0, 17),
  ('10.0.0.77', 400, 40, now() - interval 40 day, now() - interval 40 day + interval 2 minute, 17, '10.0.0.0/24', '192.0.2.9', 0, 0, 17)"
archive=traf$(sql "select date_format(max(timeto), '%Y%m') from user")

sed -e "s|^mysqlpassword=.*|mysqlpassword=compactor-pw|" \
    -e "s|^mysqlpassword\$|mysqlpassword agent pw'1|" \
    -e "s|^logfile .*|logfile $W/traffic.log|" \
    -e "s|^dumpfile .*|dumpfile $W/agent.dump|" \
    -e "s|^debugfile .*|debugfile $W/debug.log|" \
    "$TOLLMARK_SOURCE/packaging/billing.conf.example" >"$W/example.conf"
ns_check "the example has the agents' password line" grep -qx "mysqlpassword agent pw'1" "$W/example.conf"
ns_check "the example writes to the database" grep -qx 'writemode database' "$W/example.conf"
ns_config "$W/example.conf"

# The agent stores its record and charges account 17 with the 900 bytes in.
# Its row is written at capture time, which is now: a young row, which the
# compactor leaves.
captured=$(date +%s)
pkg_write_pcap "$W/two.pcap" "$captured" "10.0.0.5 192.0.2.1 300" "192.0.2.1 10.0.0.5 900"
ns_start tolleth "$TOLLMARK_BIN/tolleth" -D -r "$W/two.pcap"
ns_wait_exit "$NS_PID" 120
ns_expect_eq "tolleth stored every record as tollmark_agent" "$NS_STATUS" 0
# The label names the segment network (10.0.0.0/8 in the example), not the staff one.
ns_expect_eq "the agent's row" \
  "$(sql "select ip, cin, cout, protnum, mask, remote, vg_id from user where ip='10.0.0.5'")" \
  "$(printf '10.0.0.5\t900\t0\t17\t10.0.0.0/8\t192.0.2.1\t17')"
ns_expect_eq "account 17 charged with the bytes in" "$(sql "select c_limit from vgroups where vg_id=17")" 999100
# The capture clock stands at the second frame when the file ends.
ns_expect_eq "the row written at capture time" "$(sql "select unix_timestamp(timeto) from user where ip='10.0.0.5'")" \
  "$((captured + 1))"
ns_check "no statement of the agent was denied" bash -c "! grep -qi 'denied' '$NS_SYSLOG'"

# The compactor moves the old rows, one archive row per protocol, and leaves
# the agent's new row.
ns_start compressor "$TOLLMARK_BIN/compressor"
ns_wait_exit "$NS_PID" 120
ns_expect_eq "compressor ran as tollmark_compactor" "$NS_STATUS" 0
ns_check "compressor completed" grep -q 'Compacting completed' "$W/compressor.out"
ns_expect_eq "old rows left user" "$(sql "select count(*) from user where ip='10.0.0.77'")" 0
ns_expect_eq "the new row stayed" "$(sql "select count(*) from user where ip='10.0.0.5'")" 1
ns_expect_eq "archive rows in $archive" \
  "$(sql "select protnum, cin, cout, vg_id from $archive order by protnum" 2>&1)" \
  "$(printf '6\t300\t30\t17\n17\t400\t40\t17')"

# The database of an older installation: the three tables, rows in them,
# no writer_progress, no flush_progress.
mariadb_sql "create database older"
mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" older <"$TOLLMARK_SOURCE/packaging/schema.sql"
older() { mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" -N -B older -e "$1"; }
older "drop table writer_progress; drop table flush_progress;
       insert into staff values ('10.0.0.0/24', 17); insert into vgroups values (17, 5000, NULL);
       insert into user values ('10.0.0.9', 1, 2, now(), now(), 6, '10.0.0.0/8', '192.0.2.3', 0, 0, 17)"
( echo "set @agent_password='agent pw''1', @compactor_password='compactor-pw';"
  cat "$TOLLMARK_SOURCE/packaging/grants.sql" ) \
  | mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" older 2>"$W/grants-older.err"
ns_expect_eq "grants.sql loads on the older database" "$?" 0
ns_expect_eq "grants.sql said nothing there" "$(cat "$W/grants-older.err")" ""
ns_expect_eq "the compactor's rights on the older database, the file's last grants" \
  "$(grants tollmark_compactor | grep -c '`older`')" 2
ns_expect_eq "grants.sql created no table" "$(older 'show tables' | tr '\n' ' ')" "staff user vgroups "

sed -i "s|^mysqldatabase=tollmark\$|mysqldatabase=older|" "$W/example.conf"
ns_config "$W/example.conf"
ns_log_mark
ns_start tolleth "$TOLLMARK_BIN/tolleth" -D -r "$W/two.pcap"
ns_wait_exit "$NS_PID" 120
ns_expect_eq "tolleth stored its record in the older database" "$NS_STATUS" 0
ns_expect_eq "the older row stayed, the new one came" \
  "$(older "select ip, cin, cout from user order by ip")" "$(printf '10.0.0.5\t900\t0\n10.0.0.9\t1\t2')"
ns_expect_eq "account 17 charged there" "$(older "select c_limit from vgroups where vg_id=17")" 4100
ns_check "the writer said it created writer_progress" \
  ns_log_has "tolleth (writing): created table writer_progress in database older"
ns_expect_eq "writer_progress as schema.sql defines it" \
  "$(older "show create table writer_progress")" "$(sql "show create table writer_progress")"
ns_check "the writer said it created flush_progress" \
  ns_log_has "tolleth (writing): created table flush_progress in database older"
ns_expect_eq "flush_progress as schema.sql defines it" \
  "$(older "show create table flush_progress")" "$(sql "show create table flush_progress")"
ns_expect_eq "the run's flushes noted there" \
  "$(older "select count(*), max(started_serial) = max(done_serial) from flush_progress" | tr '\t' ' ')" "1 1"
ns_check "no statement of the agent was denied there" bash -c "! grep -qi 'denied' '$NS_SYSLOG'"
mariadb_stop
ns_done
