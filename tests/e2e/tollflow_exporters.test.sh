#!/usr/bin/env bash
# Which exporters tollflow reads, and how much of the template store each
# may hold.
# - An exporter list of 127.0.0.1 and ::1: a v9 router on the one and an
#   IPFIX router on the other are billed exactly, while a stray on
#   127.0.0.2 sends random datagrams and v5 ones in the served network at
#   full speed: nothing of it is billed, every datagram is counted, and the
#   stray is logged once.
# - Without a list: the start warns that any host is billed, and so does a
#   reread that drops the list.
# - Floods of 10,000 template ids from one address and from sixteen, with a
#   v9 router that starts during the flood and an IPFIX router (on ::1) that
#   starts after it: both billed exactly, each flooder's refusal logged.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

bin=$TOLLMARK_BIN/tollflow
nf5="python3 $TOLLMARK_FIXTURES/netflow/nf5.py"
exporters="python3 $TOLLMARK_FIXTURES/netflow/exporters.py"
w=$NS_WORK
port=7341
ip -6 addr show dev lo | grep -q 'inet6 ::1/128' || { echo "skipped: no IPv6 loopback"; exit 77; }
ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true

conf() {  # conf LINES...
  printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile %s/debug\ndebug 256\nwritemode file\n' "$w" "$w" "$w"
  printf 'flush 300\nfdelay 60\nalternation off\ndport %s\nsegment 10.1.0.0 255.255.0.0\n' "$port"
  printf '%s\n' "$@"
}

# Datagrams the kernel dropped for want of room in the receive buffer, both
# families: a run that dropped any proves nothing about the counts.
buffer_drops() {
  awk '/^Udp: InDatagrams/ { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i }
       /^Udp: [0-9]/ { s += $c } END { print s + 0 }' /proc/net/snmp
  awk '$1 == "Udp6RcvbufErrors" { print $2 }' /proc/net/snmp6
}

# start NAME: a fresh agent, its text log and debug log empty.
start() {
  rm -f "$w/log" "$w/debug" "$w/records"
  ns_log_mark
  ns_start "$1" "$bin"
  agent=$NS_PID
  ns_check "$1: agent listening" ns_wait_log "tollflow[$agent]: listening port $port"
}

# finish NAME: SIGTERM, then the text log against the honest records.
finish() {
  ns_stop "$agent" TERM 30
  ns_expect_eq "$1: status after SIGTERM" "$NS_STATUS" 0
  ns_expect_eq "$1: no datagram dropped by the kernel" "$(buffer_drops | awk '{ s += $1 } END { print s + 0 }')" 0
  $nf5 expect-records 10.1.0.0/16:off "$w/records" >"$w/$1.expected"
  ns_check "$1: honest records" test -s "$w/$1.expected"
  cut -f3- "$w/log" | sort >"$w/$1.got"
  ns_check "$1: text log holds exactly the honest exporters' records" diff -u "$w/$1.expected" "$w/$1.got"
  cp "$w/debug" "$w/$1.debug"
}

# --- the exporter list --------------------------------------------------------
conf "exporter 127.0.0.1" "exporter ::1" | ns_config
start listed
ns_check "listed: the entries echoed" ns_log_has "config: added exporter 127.0.0.1/32"
ns_check "listed: the IPv6 entry echoed" ns_log_has "config: added exporter ::1/128"
ns_check "listed: no warning of an open port" sh -c "! grep -q 'no exporter list' '$NS_SYSLOG'"
$exporters honest $port 127.0.0.1 9 20 "$w/records"
strays=20000
ns_start strays $exporters strays $port 127.0.0.2 $strays
stray_pid=$NS_PID
$exporters honest $port ::1 10 20 "$w/records"
$exporters honest $port ::1 5 5 "$w/records"
ns_wait_exit "$stray_pid" 120
ns_expect_eq "listed: strays sent" "$(cat "$w/strays.out")" $strays
finish listed
ns_check "listed: every stray counted" grep -q "datagrams from unlisted exporters:$strays\$" "$w/listed.debug"
ns_expect_eq "listed: the stray logged once" \
  "$(ns_log_count "daemon.warning tollflow[$agent]: datagram from 127.0.0.2 not read: no exporter line lists it (counted; logged once an hour per address)")" 1
ns_check "listed: the IPv6 exporter followed" grep -q "exporter ::1 ipfix domain 1: records:200 lost:0" "$w/listed.debug"

# --- no list ------------------------------------------------------------------
conf | ns_config
start open
ns_check "open: the start warns" \
  ns_log_has "daemon.warning tollflow[$agent]: no exporter list: any host that reaches port $port is billed"
$exporters honest $port 127.0.0.2 5 4 "$w/records"
finish open
ns_check "open: no count of unlisted datagrams" sh -c "! grep -q 'unlisted' '$w/open.debug'"

# A reread that drops the list says that the port is open again.
conf "exporter 127.0.0.1" | ns_config
start reread
conf | ns_config
kill -HUP "$agent"
ns_check "reread: dropping the list warns" \
  ns_wait_log "daemon.warning tollflow[$agent]: no exporter list: any host that reaches port $port is billed"
$exporters honest $port 127.0.0.2 5 3 "$w/records"
finish reread

# --- template floods ----------------------------------------------------------
for flooders in 1 16; do
  name=flood$flooders
  conf "exporter 127.0.0.0/8" "exporter ::1" | ns_config
  start $name
  $exporters flood $port $flooders 10000 "$w/records"
  finish $name
  [ $flooders = 1 ] && flood1_agent=$agent
  line=$(grep -o 'template datagrams:.*' "$w/$name.debug" | tail -1)
  ns_expect_eq "$name: no data set without its template" \
    "$(sed -n 's/.*sets without template:\([0-9]*\).*/\1/p' <<<"$line")" 0
  ns_expect_eq "$name: a refusal logged for each flooder" \
    "$(ns_log_lines | grep -cE "daemon.warning tollflow\[$agent\]: exporter 127\.0\.0\.(5[0-9]|6[0-5]): template [0-9]+ refused: it holds [0-9]+ templates, its share$")" \
    $flooders
  ns_check "$name: the honest exporters never refused" sh -c "! grep -qE 'exporter (127\.0\.0\.1|::1): template' '$NS_SYSLOG'"
done
ns_check "one flooder held to 512" grep -qF \
  "daemon.warning tollflow[$flood1_agent]: exporter 127.0.0.50: template 768 refused: it holds 512 templates, its share" \
  "$NS_SYSLOG"

ns_done
