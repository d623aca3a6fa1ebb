#!/usr/bin/env bash
# One host pair that moves more than 4 GiB between two flushes is counted in
# full: frames whose IPv4 total length is 65,535, every second one
# registered, 66,000 of them towards the subscriber and 66,001 from it. The
# exact sums reach the dump file, the text log, the row of `user` and the
# account's charge in `vgroups`.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"
. "$(dirname "$0")/../lib/mariadb.sh"

IN=4325310000   # 66,000 x 65,535
OUT=4325375535  # 66,001 x 65,535
COUNT=132001

# The capture is made here, not kept: 264,004 frames, 128 bytes of each.
# The frame at second 12 moves the capture clock past the flush at second
# 10, while the big record, silent for less than fdelay, stays in the table.
frames_pcap "$NS_WORK/wide.pcap" <<'FRAMES'
0 192.0.2.1 10.0.0.5 tcp 80 1025 len=65535 wire=65549 count=132000
1 10.0.0.5 192.0.2.1 tcp 1025 80 len=65535 wire=65549 count=132002
12 10.0.0.6 192.0.2.9 udp 1 2 len=100 count=2
FRAMES
big_line="20240301120001	6	10.0.0.5	0	192.0.2.1	0	$COUNT	$IN	$OUT	eth0	unknown	10.0.0.0/8"
big_record() { text_lines "$1" 2>/dev/null | grep -F "	10.0.0.5	" || true; }

# Text log. tolleth reads the capture from a pipe, so that the test sees
# the dump of the flush at second 10 before the end of the capture stops
# the agent (the last dump child removes the dump file).
flush_fresh
flush_config fdelay 60
mkfifo "$NS_WORK/frames.fifo"
ns_start text "$TOLLETH" -r "$NS_WORK/frames.fifo"
# Opened for reading and writing, the pipe never blocks the open; the
# agent sees the end of the capture when it is closed.
exec 3<>"$NS_WORK/frames.fifo"
timeout 60 cat "$NS_WORK/wide.pcap" >&3 || ns_fail "the capture went into the pipe"
ns_check "the flush at second 10 dumps the big record" ns_wait_grep "$DUMP" "10.0.0.5" 60
ns_expect_eq "its dump line holds the exact sums" "$(big_record "$DUMP")" "$big_line"
exec 3>&-
ns_wait_exit "$NS_PID" 60
ns_expect_eq "text log: status 0" "$NS_STATUS" "0"
ns_expect_eq "its text log line holds the exact sums" "$(big_record "$TEXT_LOG")" "$big_line"
ns_expect_eq "two records in the text log" "$(wc -l <"$TEXT_LOG")" "2"

# Database.
mariadb_start "$NS_WORK/mariadb" || { ns_fail "private MariaDB"; ns_done; }
trap 'rc=$?; mariadb_stop; (exit $rc); _ns_cleanup' EXIT
mariadb_sql "insert into staff values ('10.0.0.0/24', 17); insert into vgroups (vg_id, c_limit) values (17, 10000000000)"
flush_fresh
flush_config fdelay 60 writemode database serveraddress localhost mysqluser tollmark \
  mysqlpassword tollmark mysqldatabase tollmark
ns_start db "$TOLLETH" -r "$NS_WORK/wide.pcap"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "database: status 0" "$NS_STATUS" "0"
ns_expect_eq "the row holds the exact sums" \
  "$(mariadb_sql "select ip, cin, cout, remote, vg_id from user order by ip")" \
  "$(printf '%s\n' "10.0.0.5	$IN	$OUT	192.0.2.1	17" "10.0.0.6	0	100	192.0.2.9	17")"
ns_expect_eq "the account is charged the exact bytes in" \
  "$(mariadb_sql "select c_limit from vgroups where vg_id=17")" "$(( 10000000000 - IN ))"
ns_done
