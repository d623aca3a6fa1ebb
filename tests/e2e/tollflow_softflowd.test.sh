#!/usr/bin/env bash
# A real exporter: softflowd replays a capture file to tollflow on 127.0.0.1;
# the datagrams are captured on lo as they pass, and the text log, then the
# database rows and charges, must agree with the records they carried.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
need_tools softflowd mariadbd
. "$TOLLMARK_SOURCE/tests/lib/mariadb.sh"

bin=$TOLLMARK_BIN/tollflow
nf5="python3 $TOLLMARK_FIXTURES/netflow/nf5.py"
w=$NS_WORK
port=7330
$nf5 pcap "$w/replay.pcap"

conf() {  # conf WRITEMODE-LINES...
  printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile %s/debug\ndebug 256\n' "$w" "$w" "$w"
  printf 'flush 300\nfdelay 60\ndport %s\nsegment 10.1.0.0 255.255.0.0\n' "$port"
  printf '%s\n' "$@"
}

# replay NAME: one export through a running tollflow, captured on lo into
# $w/NAME.hex; the agent is stopped with SIGTERM afterwards.
replay() {
  local name=$1
  rm -f "$w/$name.ready"
  ns_start "$name-sniff" python3 "$TOLLMARK_FIXTURES/netflow/nf5.py" sniff $port "$w/$name.hex" "$w/$name.ready" 60
  local sniffer=$NS_PID
  ns_check "$name: capture ready" ns_wait_file "$w/$name.ready"
  ns_log_mark
  ns_start "$name-agent" "$bin"
  local agent=$NS_PID
  ns_check "$name: agent listening" ns_wait_log "tollflow[$agent]: listening port $port"
  if ns_log_has "accounting core not built yet"; then echo "skipped: the accounting core is not built yet"; exit 77; fi
  ns_start "$name-softflowd" softflowd -r "$w/replay.pcap" -n 127.0.0.1:$port -v 5 -c none -d \
    -p "$w/softflowd.pid"
  ns_wait_exit "$NS_PID" 30
  ns_expect_eq "$name: softflowd status" "$NS_STATUS" 0
  local datagrams
  datagrams=$(sed -n 's/.*records) in \([0-9]*\) packets.*/\1/p' "$w/$name-softflowd.out" "$w/$name-softflowd.err")
  ns_check "$name: several datagrams" test "${datagrams:-0}" -ge 2
  ns_check "$name: every datagram captured" _ns_poll 10 sh -c "[ \$(wc -l <'$w/$name.hex') -ge ${datagrams:-1} ]"
  ns_stop "$agent" TERM 30
  ns_expect_eq "$name: agent status after SIGTERM" "$NS_STATUS" 0
  ns_stop "$sniffer"
  $nf5 expect 10.1.0.0/16 "$w/$name.hex" >"$w/$name.expected"
  ns_check "$name: records expected" test -s "$w/$name.expected"
}

# Text log.
conf "writemode file" | ns_config
replay text
cut -f3- "$w/log" | sort >"$w/text.got"
ns_check "text log agrees with the exported records" diff -u "$w/text.expected" "$w/text.got"
records=$(grep -o 'records:[0-9]* lost:[0-9]*' "$w/debug" | tail -1)
sent=$(python3 -c "import sys,struct;print(sum(struct.unpack('!H',bytes.fromhex(l.strip())[2:4])[0] for l in open('$w/text.hex')))")
ns_expect_eq "sequence line: every record, none lost" "$records" "records:$sent lost:0"

# Database: one account owns the served network.
mariadb_start "$w/db" || ns_fail "private MariaDB started"
mariadb_sql "insert into staff values ('10.1.0.0/16', 7); insert into vgroups (vg_id, c_limit) values (7, 100000000)"
conf "writemode mysql" "serveraddress localhost" "mysqluser tollmark" "mysqlpassword tollmark" \
  "mysqldatabase tollmark" | ns_config
replay db
# text columns: proto local 0 remote 0 count bytes bytesout dev user label
awk -F'\t' '{ print $1 "\t" $2 "\t" $4 "\t" $7 "\t" $8 "\t" $11 "\t7" }' "$w/db.expected" | sort >"$w/db.want"
mariadb_sql "select protnum, ip, remote, cin, cout, mask, vg_id from user" | sort >"$w/db.got"
ns_check "database rows agree with the exported records" diff -u "$w/db.want" "$w/db.got"
charged=$(awk -F'\t' '{ s += $7 } END { print s + 0 }' "$w/db.expected")
ns_expect_eq "account charged the bytes received" "$(mariadb_sql "select c_limit from vgroups where vg_id = 7")" \
  "$(( 100000000 - charged ))"
mariadb_stop

ns_done
