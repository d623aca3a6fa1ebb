#!/usr/bin/env bash
# One capture file, exported by softflowd to tollflow as NetFlow v5, v9 and
# IPFIX in turn (with its IPv6 flows in the last two). The datagrams are
# captured on lo as they pass and decoded by tshark: the text log must hold
# what the records carried, IPv4 and IPv6, and the three versions must give
# the same IPv4 lines (v9 and IPFIX the same IPv6 lines as well). Then IPFIX
# once more into the database: rows and charge agree with the records too.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
need_tools softflowd tshark tcpdump mariadbd
. "$TOLLMARK_SOURCE/tests/lib/mariadb.sh"

bin=$TOLLMARK_BIN/tollflow
nf5="python3 $TOLLMARK_FIXTURES/netflow/nf5.py"
records="python3 $TOLLMARK_FIXTURES/netflow/tshark_records.py"
w=$NS_WORK
port=7331
$nf5 pcap "$w/replay.pcap" ipv6

conf() {  # conf LINES...
  printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile %s/debug\ndebug 384\n' "$w" "$w" "$w"
  printf 'flush 300\nfdelay 60\ndport %s\nsegment 10.1.0.0 255.255.0.0\nsegment 2001:db8:1::/48\n' "$port"
  printf '%s\n' "$@"
}

# export_as NAME VERSION [db]: softflowd exports the capture as VERSION
# through a fresh tollflow, the datagrams captured into $w/NAME.pcap; the
# agent is stopped with SIGTERM afterwards. Its text log (unless it writes
# to the database) must agree with the records tshark decodes.
export_as() {
  local name=$1 version=$2 output=${3:-text} six=
  [ "$version" = 5 ] || six=-6
  rm -f "$w/log" "$w/debug"
  ns_start "$name-tcpdump" tcpdump -i lo -U -n -Z root -w "$w/$name.pcap" udp dst port $port
  local sniffer=$NS_PID
  ns_check "$name: capture ready" ns_wait_grep "$w/$name-tcpdump.err" "listening on lo"
  ns_log_mark
  ns_start "$name-agent" "$bin"
  local agent=$NS_PID
  ns_check "$name: agent listening" ns_wait_log "tollflow[$agent]: listening port $port"
  ns_start "$name-softflowd" softflowd $six -r "$w/replay.pcap" -n 127.0.0.1:$port -v "$version" -c none -d \
    -p "$w/softflowd.pid"
  ns_wait_exit "$NS_PID" 30
  ns_expect_eq "$name: softflowd status" "$NS_STATUS" 0
  local datagrams
  datagrams=$(sed -n 's/.*records) in \([0-9]*\) packets.*/\1/p' "$w/$name-softflowd.out" "$w/$name-softflowd.err")
  ns_check "$name: several datagrams" test "${datagrams:-0}" -ge 2
  ns_check "$name: every datagram captured" _ns_poll 10 sh -c \
    "[ \$(tshark -r '$w/$name.pcap' 2>/dev/null | wc -l) -ge ${datagrams:-1} ]"
  ns_stop "$agent" TERM 30
  ns_expect_eq "$name: agent status after SIGTERM" "$NS_STATUS" 0
  ns_stop "$sniffer" INT
  $records "$w/$name.pcap" $port >"$w/$name.records"
  ns_check "$name: records decoded" test -s "$w/$name.records"
  $nf5 expect-records 10.1.0.0/16,2001:db8:1::/48 "$w/$name.records" >"$w/$name.expected"
  cp "$w/debug" "$w/$name.debug"
  [ "$output" = db ] && return
  cut -f3- "$w/log" | sort >"$w/$name.got"
  ns_check "$name: text log agrees with the exported records" diff -u "$w/$name.expected" "$w/$name.got"
}

conf "writemode file" | ns_config
export_as v5 5
export_as v9 9
export_as ipfix 10
ipv4_lines() { awk -F'\t' '$2 !~ /:/' "$1"; }
ipv6_lines() { awk -F'\t' '$2 ~ /:/' "$1"; }
ns_check "v9 gives the IPv4 lines of v5" diff -u "$w/v5.got" <(ipv4_lines "$w/v9.got")
ns_check "IPFIX gives the IPv4 lines of v5" diff -u "$w/v5.got" <(ipv4_lines "$w/ipfix.got")
ns_check "v9 billed IPv6 records" test -n "$(ipv6_lines "$w/v9.got")"
ns_check "IPFIX gives the IPv6 lines of v9" diff -u <(ipv6_lines "$w/v9.got") <(ipv6_lines "$w/ipfix.got")

# The statistics: every export packet of v9 arrived, and nothing was
# dropped for want of a template.
ns_check "v9 sequence line" grep -q "exporter 127.0.0.1 v9 source 0: records:[0-9]* lost packets:0" "$w/v9.debug"
for name in v9 ipfix; do
  line=$(grep -o 'template datagrams:.*' "$w/$name.debug" | tail -1)
  ns_expect_eq "$name: no set without its template" "$(sed -n 's/.*sets without template:\([0-9]*\).*/\1/p' <<<"$line")" 0
  ns_check "$name: templates kept" grep -q "templates:5 added:5 " "$w/$name.debug"
  ns_check "$name: sampling noted" grep -q "template 256: sampling interval 1" "$w/$name.debug"
done
ns_check "v5 log has no template lines" sh -c "! grep -q 'templates:' '$w/v5.debug'"

# Database: one account owns the served network.
mariadb_start "$w/db" || ns_fail "private MariaDB started"
mariadb_sql "insert into staff values ('10.1.0.0/16', 7), ('2001:db8:1::/48', 7); insert into vgroups (vg_id, c_limit) values (7, 100000000)"
conf "writemode mysql" "serveraddress localhost" "mysqluser tollmark" "mysqlpassword tollmark" \
  "mysqldatabase tollmark" | ns_config
export_as db 10 db
awk -F'\t' '{ print $1 "\t" $2 "\t" $4 "\t" $7 "\t" $8 "\t" $11 "\t7" }' "$w/db.expected" | sort >"$w/db.want"
mariadb_sql "select protnum, ip, remote, cin, cout, mask, vg_id from user" | sort >"$w/db.rows"
ns_check "database rows agree with the exported records" diff -u "$w/db.want" "$w/db.rows"
charged=$(awk -F'\t' '{ s += $7 } END { print s + 0 }' "$w/db.expected")
ns_expect_eq "account charged the bytes received" "$(mariadb_sql "select c_limit from vgroups where vg_id = 7")" \
  "$(( 100000000 - charged ))"
mariadb_stop

ns_done
