#!/usr/bin/env bash
# The database wherever it is: a private MariaDB on TCP port 13306 (IPv4 and
# IPv6 loopback) and on a Unix socket of its own is reached through the
# entries of serveraddress alone, by tolleth's writer and by the compactor;
# MYSQL_UNIX_PORT and MYSQL_TCP_PORT are not set. An entry that names no
# server says why.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"
. "$(dirname "$0")/../lib/mariadb.sh"

MARIADB_BIND=127.0.0.1,::1 mariadb_start "$NS_WORK/mariadb" 13306 || { ns_fail "private MariaDB"; ns_done; }
trap 'rc=$?; mariadb_stop; (exit $rc); _ns_cleanup' EXIT
# Only the entries find the server: the client library's defaults would
# look for /run/mysqld/mysqld.sock and port 3306, where nothing listens.
unset MYSQL_UNIX_PORT MYSQL_TCP_PORT
mariadb_sql "insert into staff values ('10.0.0.0/24', 17); insert into vgroups (vg_id, c_limit) values (17, 100000);"

frames_pcap "$NS_WORK/frames.pcap" <<'FRAMES'
0 8.8.8.8 10.0.0.1 tcp 80 1025 len=100
0 8.8.8.8 10.0.0.1 tcp 80 1025 len=100
FRAMES
stored() { mariadb_sql "select count(*) from user"; }

# tolleth's writer, one run of a capture file a value: each run stores its
# one record through the entry.
runs=0
while read -r value; do
  flush_fresh
  flush_config writemode database serveraddress "$value" mysqluser tollmark mysqlpassword tollmark \
    mysqldatabase tollmark
  ns_start db "$TOLLETH" -r "$NS_WORK/frames.pcap"
  ns_wait_exit "$NS_PID" 60
  runs=$((runs + 1))
  ns_expect_eq "tolleth, serveraddress $value: status 0" "$NS_STATUS" 0
  ns_expect_eq "tolleth, serveraddress $value: the record stored" "$(stored)" "$runs"
  ns_check "tolleth, serveraddress $value: no spool" test ! -e "$SPOOL"
done <<EOF
127.0.0.1:13306
localhost:13306
[::1]:13306
$MARIADB_SOCKET
127.0.0.254:13306, [::1]:13306
EOF
ns_expect_eq "every record charged once" "$(mariadb_sql "select c_limit from vgroups where vg_id = 17")" \
  $((100000 - 100 * runs))
ns_check "the entry that does not answer passed over" \
  ns_log_has "database server 127.0.0.254:13306 passed over: "

# Entries that name no server: the writer says why, and the record waits.
while IFS='|' read -r value reason; do
  flush_fresh
  flush_config writemode database serveraddress "$value" mysqluser tollmark mysqlpassword tollmark \
    mysqldatabase tollmark
  ns_start bad "$TOLLETH" -r "$NS_WORK/frames.pcap"
  ns_wait_exit "$NS_PID" 60
  ns_check "tolleth, serveraddress $value: the reason logged" ns_log_has "database connection: $reason"
  ns_expect_eq "tolleth, serveraddress $value: the record waits in the spool" "$(spool_records)" 1
done <<'EOF'
127.0.0.1:0|serveraddress entry '127.0.0.1:0': port '0' is not a number from 1 to 65535
[::1:13306|serveraddress entry '[::1:13306': '[' without its ']'
mariadb/mysqld.sock|serveraddress entry 'mariadb/mysqld.sock': a socket path must be absolute
EOF
ns_expect_eq "nothing stored through them" "$(stored)" "$runs"

# The compactor: the same entries in its name=value lines, whose values hold
# at most 49 characters (the socket gets a short name). Nothing is old
# enough to compact; the connection is what counts.
ln -s "$MARIADB_SOCKET" /run/tollmark-db.sock
compactor_conf() {
  printf 'serveraddress=%s\nmysqluser=tollmark\nmysqlpassword=tollmark\nmysqldatabase=tollmark\n' "$1"
  printf 'actuality=24\nminter=100\n'
}
for value in 127.0.0.1:13306 "[::1]:13306" /run/tollmark-db.sock; do
  compactor_conf "$value" | ns_config
  ns_start compressor "$TOLLMARK_BIN/compressor"
  ns_wait_exit "$NS_PID" 60
  ns_expect_eq "compressor, serveraddress=$value: status 0" "$NS_STATUS" 0
  ns_check "compressor, serveraddress=$value: connected" \
    grep -qxF "Connecting to database : successful." "$NS_WORK/compressor.out"
done
compactor_conf "127.0.0.1:x" | ns_config
ns_start compressor "$TOLLMARK_BIN/compressor"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "compressor, a bad entry: status 1" "$NS_STATUS" 1
ns_expect_eq "compressor, a bad entry: its reason last, nothing connected" "$(tail -n 1 "$NS_WORK/compressor.out")" \
  "serveraddress entry '127.0.0.1:x': port 'x' is not a number from 1 to 65535"
ns_expect_eq "compressor, a bad entry: no connection tried" "$(grep -c Connecting "$NS_WORK/compressor.out")" 0

ns_done
