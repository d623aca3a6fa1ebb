#!/usr/bin/env bash
# tolleth in database mode against a private MariaDB, on the account of a
# local address: of overlapping staff networks the row the server returns
# last wins, IPv4 and IPv6 alike, with the rows in either order (the server
# returns them in the order they were inserted); a local address that no
# staff network holds is stored with vg_id 0, said once a write at
# LOG_NOTICE and counted in the metrics file.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"
. "$(dirname "$0")/../lib/mariadb.sh"

mariadb_start "$NS_WORK/mariadb" || { ns_fail "private MariaDB"; ns_done; }
# The harness's own clean-up takes the exit status from $?.
trap 'rc=$?; mariadb_stop; (exit $rc); _ns_cleanup' EXIT

PROM=$NS_WORK/tolleth.prom
ns_config <<CONF
logfile $TEXT_LOG
dumpfile $DUMP
debugfile $DEBUG_LOG
debug 388
headers eth 14 1
device eth0
segment 10.0.0.0 255.0.0.0
segment 2001:db8::/32
alternation off
flush 10
fdelay 5
writemode database
serveraddress localhost
mysqluser tollmark
mysqlpassword tollmark
mysqldatabase tollmark
metricsfile $PROM
CONF

# One capture of both families: an address in a broad and a narrow network,
# one only the broad network holds, and one in no staff network.
frames_pcap "$NS_WORK/frames.pcap" <<'FRAMES'
0 8.8.8.8 10.1.2.3 tcp 80 1025 len=1000
0 8.8.8.8 10.2.0.1 tcp 80 1025 len=2000
0 2001:4860::1 2001:db8:1:5::9 tcp 80 1025 len=2960
0 2001:4860::1 2001:db8:1:6::1 tcp 80 1025 len=3960
0 8.8.8.8 10.200.0.12 udp 53 999 len=500
0 10.200.0.12 8.8.8.8 udp 999 53 len=70
0 2001:4860::1 2001:db8:9::12 udp 53 999 len=560
FRAMES

logged_since_mark() { ns_log_lines | grep -qE -- "$1"; }
rows() { mariadb_sql "select ip, cin, vg_id from user order by ip" | tr '\t\n' ': '; }
credit() { mariadb_sql "select vg_id, c_limit from vgroups order by vg_id" | tr '\t\n' ': '; }
metric() { awk -v s="$1{agent=\"tolleth\",device=\"eth0\"}" 'index($0, s " ") == 1 { print $NF }' "$PROM"; }

# run NAME STAFF-ROWS: the capture through tolleth -r with staff holding
# these rows, inserted (and so returned) in this order.
run() {
  mariadb_sql "delete from user; delete from staff; delete from vgroups;
               insert into staff values $2;
               insert into vgroups (vg_id, c_limit) values (1, 100000), (2, 100000), (3, 100000), (4, 100000);"
  ns_expect_eq "$1: the server returns the rows as they were inserted" \
    "$(mariadb_sql "select net_mask, vg_id from staff" | tr '\t\n' ': ')" \
    "$(sed -E "s/\('([^']*)', ([0-9]+)\),? ?/\\1:\\2 /g" <<<"$2")"
  flush_fresh
  rm -f "$PROM"
  ns_start "$1" "$TOLLETH" -r "$NS_WORK/frames.pcap"
  ns_wait_exit "$NS_PID" 60
  ns_expect_eq "$1: every record stored, status 0" "$NS_STATUS" 0
  ns_expect_eq "$1: the unowned records in the metrics file" "$(metric tollmark_unowned_records_total)" 2
  ns_expect_eq "$1: and their bytes in" "$(metric tollmark_unowned_bytes_total)" 1100
  ns_expect_eq "$1: one line for the one write that stored them" \
    "$(ns_log_lines | grep -c 'belong to no staff network')" 1
  ns_check "$1: at LOG_NOTICE, with their count, bytes in and one of them" logged_since_mark \
    '^daemon\.notice tolleth \(writing\): 2 records \(1100 bytes in\) belong to no staff network \(for example (10\.200\.0\.12|2001:db8:9::12)\); stored with vg_id 0, not charged$'
  ns_check "$1: the writer's statistics count them" \
    debug_has "[STATS] database localhost: records of no staff network:2 bytes in:1100"
}

# The broad networks first, the narrow ones last: the narrow ones win.
run "narrow last" "('10.0.0.0/9', 1), ('2001:db8:1::/48', 3), ('10.1.0.0/16', 2), ('2001:db8:1:5::/64', 4)"
ns_expect_eq "narrow last: each address the account of the last row that holds it" "$(rows)" \
  "10.1.2.3:1000:2 10.2.0.1:2000:1 10.200.0.12:500:0 2001:db8:1:5::9:3000:4 2001:db8:1:6::1:4000:3 2001:db8:9::12:600:0 "
ns_expect_eq "narrow last: the charges" "$(credit)" "1:98000 2:99000 3:96000 4:97000 "

# The narrow networks first, the broad ones last: the broad ones win.
run "broad last" "('10.1.0.0/16', 2), ('2001:db8:1:5::/64', 4), ('10.0.0.0/9', 1), ('2001:db8:1::/48', 3)"
ns_expect_eq "broad last: each address the account of the last row that holds it" "$(rows)" \
  "10.1.2.3:1000:1 10.2.0.1:2000:1 10.200.0.12:500:0 2001:db8:1:5::9:3000:3 2001:db8:1:6::1:4000:3 2001:db8:9::12:600:0 "
ns_expect_eq "broad last: the charges" "$(credit)" "1:97000 2:100000 3:93000 4:100000 "

ns_done
