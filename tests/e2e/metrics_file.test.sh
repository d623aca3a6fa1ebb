#!/usr/bin/env bash
# The keyword metricsfile: each agent replaces the file at every flush with
# its counters in the Prometheus text format, as the node exporter's
# textfile collector reads it. promtool (package prometheus) checks every
# file; the values follow from what the agent was given. Loopback only.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

need_tools promtool

w=$NS_WORK
export TZ=UTC
mkdir -p "$w/textfile"
checked() { promtool check metrics <"$1" >"$w/promtool.out" 2>&1; }
value() {  # value FILE SAMPLE: the value of the sample line that starts so
  awk -v s="$2" 'index($0, s " ") == 1 { print $NF }' "$1"
}

# --- tolleth -r: the statistics, the flushes and writers of a capture file --------
ns_config <<CONF
logfile $w/traffic.log
dumpfile $w/traffic.dump
debugfile $w/debug.log
debug 256
writemode file
headers eth 14 1
segment 10.0.0.0 255.0.0.0
device eth0
flush 10
fdelay 5
metricsfile $w/textfile/tolleth.prom
CONF
python3 "$TOLLMARK_FIXTURES/pcap/craft.py" pcap "$w/basic.pcap" "$TOLLMARK_FIXTURES/pcap/basic.frames"
ns_start file "$TOLLMARK_BIN/tolleth" -r "$w/basic.pcap"
ns_wait_exit "$NS_PID" 30
ns_expect_eq "-r: status 0" "$NS_STATUS" 0
prom=$w/textfile/tolleth.prom
ns_check "-r: promtool finds the file well formed" checked "$prom"
ns_expect_eq "-r: promtool has nothing to say" "$(cat "$w/promtool.out")" ""
ns_check "-r: no temporary file left" test ! -e "$prom.tmp"
l='{agent="tolleth",device="eth0"'
# The debug log's statistics of the same run: 13 frames, one ARP, one local.
ns_expect_eq "-r: frames that passed the rules" "$(value "$prom" "tollmark_ip_total$l}")" 10
ns_expect_eq "-r: by protocol" \
  "$(for p in udp tcp icmp other; do value "$prom" "tollmark_ip_protocol_total$l,protocol=\"$p\"}"; done | tr '\n' ' ')" \
  "1 6 3 0 "
ns_expect_eq "-r: ignored" "$(value "$prom" "tollmark_ignored_total$l}")" 1
ns_expect_eq "-r: local" "$(value "$prom" "tollmark_local_total$l}")" 1
# Every record went to a writer, each writer ended well, none is left.
ns_expect_eq "-r: records handed to writers, as the text log has lines" \
  "$(value "$prom" "tollmark_records_written_total$l}")" "$(wc -l <"$w/traffic.log")"
ns_expect_eq "-r: writers that ended well, one per flush written" \
  "$(value "$prom" "tollmark_writers_total$l,outcome=\"ok\"}")" \
  "$(value "$prom" "tollmark_flushes_total$l,outcome=\"written\"}")"
ns_expect_eq "-r: no failed writer" "$(value "$prom" "tollmark_writers_total$l,outcome=\"failed\"}")" 0
ns_expect_eq "-r: the table empty at the end" "$(value "$prom" "tollmark_records$l}")" 0
ns_expect_eq "-r: nothing in the spool" "$(value "$prom" "tollmark_spool_records$l}")" 0
ns_expect_eq "-r: no writer at work" "$(value "$prom" "tollmark_writer_running$l}")" 0
ns_check "-r: a capture file has no kernel counts" sh -c "! grep -q '^tollmark_capture_' '$prom'"
ns_check "-r: the release" grep -q "^tollmark_build_info$l,version=\"[0-9.]*\"} 1\$" "$prom"

# A file that cannot be written: said once, and the run goes on.
# The configuration is a bind mount: rewritten in place, never renamed over.
reconfigure() { sed "$@" /etc/billing.conf >"$w/next.conf" && ns_config "$w/next.conf"; }
reconfigure "s|^metricsfile .*|metricsfile $w/no/such/dir/tolleth.prom|"
ns_log_mark
ns_start unwritable "$TOLLMARK_BIN/tolleth" -r "$w/basic.pcap"
ns_wait_exit "$NS_PID" 30
ns_expect_eq "unwritable: status 0, the records written all the same" "$NS_STATUS" 0
ns_expect_eq "unwritable: said once, naming the file" \
  "$(ns_log_count "cannot write metrics file $w/no/such/dir/tolleth.prom: No such file or directory")" 1

# --- tolleth live on lo: the kernel's capture counts ------------------------------
reconfigure -e "s|^metricsfile .*|metricsfile $prom|" -e 's|^device .*|device lo|' -e 's|^flush .*|flush 1|'
rm -f "$prom"
ns_start live "$TOLLMARK_BIN/tolleth" -D
live=$NS_PID
has_capture() { grep -q '^tollmark_capture_received_total{agent="tolleth",device="lo"} [1-9]' "$prom" 2>/dev/null; }
# Frames for the capture to count: a few datagrams to a closed port of lo.
for _ in 1 2 3 4 5; do
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b"x" * 64, ("127.0.0.1", 9))'
  _ns_poll 1 has_capture && break
done
ns_check "live: the kernel's counts reach the file" _ns_poll 10 has_capture
ns_check "live: promtool finds the file well formed" checked "$prom"
ns_expect_eq "live: promtool has nothing to say" "$(cat "$w/promtool.out")" ""
ns_check "live: drops by the kernel and the interface" \
  grep -q '^tollmark_capture_kernel_dropped_total{agent="tolleth",device="lo"} ' "$prom"
ns_check "live: ... and by the interface" \
  grep -q '^tollmark_capture_interface_dropped_total{agent="tolleth",device="lo"} ' "$prom"
ns_stop "$live" TERM 30

# --- tollflow: per exporter, the records announced and lost -----------------------
port=7341
ns_config <<CONF
logfile $w/flow.log
dumpfile $w/flow.dump
debugfile $w/flow.debug
writemode file
segment 10.0.0.0 255.0.0.0
dport $port
flush 1
fdelay 60
metricsfile $w/textfile/tollflow.prom
CONF
fprom=$w/textfile/tollflow.prom
ns_start tollflow "$TOLLMARK_BIN/tollflow"
agent=$NS_PID
ns_check "tollflow listening" ns_wait_log "tollflow[$agent]: listening port $port"
# Records 0 and 1, then the datagram of record 5: three records lost.
cat >"$w/gap.json" <<'JSON'
[
 {"seq": 0, "records": [["10.1.1.1", "198.51.100.1", 3, 1000, 40000, 80, 6],
                        ["10.1.1.2", "198.51.100.1", 3, 1000, 40000, 80, 6]]},
 {"seq": 5, "records": [["10.1.1.1", "198.51.100.1", 3, 2000, 40000, 80, 6]]}
]
JSON
python3 "$TOLLMARK_FIXTURES/netflow/nf5.py" send $port "$w/gap.json" >/dev/null
fl='{agent="tollflow",port="7341"'
lost_line="tollmark_exporter_lost_records_total$fl,exporter=\"127.0.0.1\",version=\"5\",engine=\"0/0\"} 3"
ns_check "tollflow: the loss reaches the file" ns_wait_grep "$fprom" "$lost_line" 10
ns_check "tollflow: promtool finds the file well formed" checked "$fprom"
ns_expect_eq "tollflow: promtool has nothing to say" "$(cat "$w/promtool.out")" ""
ns_expect_eq "tollflow: records the exporter announced" \
  "$(value "$fprom" "tollmark_exporter_records_total$fl,exporter=\"127.0.0.1\",version=\"5\",engine=\"0/0\"}")" 3
ns_expect_eq "tollflow: flow records that passed the rules" "$(value "$fprom" "tollmark_ip_total$fl}")" 3
# Every second record that passed is registered: both of 10.1.1.1, one record.
ns_expect_eq "tollflow: the young record in the table" "$(value "$fprom" "tollmark_records$fl}")" 1
ns_stop "$agent" TERM 30
ns_expect_eq "tollflow: status 0" "$NS_STATUS" 0
ns_check "tollflow: after the final flush the table is empty" \
  grep -qx "tollmark_records$fl} 0" "$fprom"
ns_check "tollflow: ... and promtool still content" checked "$fprom"

ns_done
