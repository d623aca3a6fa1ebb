#!/usr/bin/env bash
# tolleth in database mode against a private MariaDB: the rows of `user` and
# the charges in `vgroups` follow from the frames; a database that cannot be
# reached ends the writer with status 255 and leaves its records in the
# spool, and the next writer stores them, each exactly once.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"
. "$(dirname "$0")/../lib/mariadb.sh"

mariadb_start "$NS_WORK/mariadb" || { ns_fail "private MariaDB"; ns_done; }
# The harness's own clean-up takes the exit status from $?.
trap 'rc=$?; mariadb_stop; (exit $rc); _ns_cleanup' EXIT
mariadb_sql "insert into staff values ('10.0.0.0/24', 17), ('10.0.1.0/24', 18);
             insert into vgroups (vg_id, c_limit) values (17, 100000), (18, 50000);"

db_config() {
  flush_config writemode database serveraddress localhost mysqluser tollmark \
    mysqlpassword tollmark mysqldatabase tollmark "$@"
}
rows() { mariadb_sql "select ip, cin, cout, protnum, mask, remote, vg_id from user order by ip, remote"; }
credit() { mariadb_sql "select vg_id, c_limit from vgroups order by vg_id" | tr '\t\n' ': '; }

# Every second IPv4 frame counts. The flush at second 11 stores the first
# three records, the stop the fourth.
frames_pcap "$NS_WORK/frames.pcap" <<'FRAMES'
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

flush_fresh
db_config
ns_start db "$TOLLETH" -r "$NS_WORK/frames.pcap"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "every record stored: status 0" "$NS_STATUS" "0"
ns_expect_eq "rows of user" "$(rows)" "$(printf '%s\n' \
  $'10.0.0.1\t1500\t0\t6\t10.0.0.0/8\t8.8.4.4\t17' \
  $'10.0.0.1\t400\t200\t6\t10.0.0.0/8\t8.8.8.8\t17' \
  $'10.0.1.2\t70\t0\t17\t10.0.0.0/8\t1.1.1.1\t18' \
  $'10.0.2.3\t0\t96\t1\t10.0.0.0/8\t9.9.9.9\t0')"
ns_expect_eq "accounts charged with the bytes received" "$(credit)" "17:98100 18:49930 "
ns_expect_eq "a writer at the first tick, at second 11 and at the stop" \
  "$(debug_count '[STATE] parent: synchronized with write child')" "3"
ns_check "no text log in database mode" test ! -e "$TEXT_LOG"
ns_check "no spool" test ! -e "$SPOOL"

# The database cannot be reached: the writers end with 255 (the database
# writer's own failure), the agent removes the markers they left when it
# reaps them, and the records wait in the spool.
frames_pcap "$NS_WORK/more.pcap" <<'FRAMES'
0 10.0.0.9 8.8.8.8 tcp 1 2 len=100
0 10.0.0.9 8.8.8.8 tcp 1 2 len=250
FRAMES
flush_fresh
db_config
ns_start nodb env MYSQL_UNIX_PORT="$NS_WORK/no-such.sock" "$TOLLETH" -r "$NS_WORK/more.pcap"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "database unreachable: status 1" "$NS_STATUS" "1"
ns_check "the writer ended with 255" \
  test "$(ns_log_lines | grep -cE 'tolleth: child [0-9]+ exited with error status 255\.$')" -ge 1
ns_expect_eq "no marker left behind" "$(markers)" ""
ns_expect_eq "the record waits in the spool" "$(spool_records)" "1"
ns_expect_eq "nothing stored meanwhile" "$(mariadb_sql 'select count(*) from user')" "4"

# Reachable again: the spooled record is stored once, with its charge.
frames_pcap "$NS_WORK/last.pcap" <<'FRAMES'
0 10.0.1.7 8.8.8.8 udp 1 2 len=100
0 10.0.1.7 8.8.8.8 udp 1 2 len=120
FRAMES
rm -f /tmp/tolleth.*
ns_log_mark
db_config
ns_start again "$TOLLETH" -r "$NS_WORK/last.pcap"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "reachable again: status 0" "$NS_STATUS" "0"
ns_expect_eq "the spooled and the new record stored" \
  "$(mariadb_sql "select ip, cout, vg_id from user where ip in ('10.0.0.9', '10.0.1.7') order by ip")" \
  "$(printf '%s\n' $'10.0.0.9\t250\t17' $'10.0.1.7\t120\t18')"
ns_expect_eq "no account charged for outgoing bytes" "$(credit)" "17:98100 18:49930 "
ns_expect_eq "the spool holds no record" "$(spool_records)" "0"

ns_done
