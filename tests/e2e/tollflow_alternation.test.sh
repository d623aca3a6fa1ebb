#!/usr/bin/env bash
# tollflow and the keyword alternation: no keyword and "alternation on" bill
# every second flow record that passes the rules, "alternation off" every
# one, and a reread switches it from the next datagram on, the alternation
# going on where it stood.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

bin=$TOLLMARK_BIN/tollflow
nf5="python3 $TOLLMARK_FIXTURES/netflow/nf5.py"
w=$NS_WORK
port=7321

conf() {  # conf [LINE]
  printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile %s/debug\ndebug 256\nwritemode file\n' "$w" "$w" "$w"
  printf 'flush 1\nfdelay 60\ndport %s\nsegment 10.0.0.0 255.0.0.0\n' "$port"
  [ -z "${1:-}" ] || printf '%s\n' "$1"
}

# Served records both ways, a local one and an unserved one in between, over
# three datagrams: six records pass the rules. The records stay young
# (fdelay 60) and only the stop writes them; the statistics line of each
# flush (every second) shows what was received.
cat >"$w/a.json" <<'JSON'
[
 {"seq": 0, "records": [["10.1.1.1", "198.51.100.1", 3, 1000, 40000, 80, 6],
                        ["198.51.100.1", "10.1.1.1", 3, 2000, 80, 40000, 6]]},
 {"seq": 2, "records": [["10.1.1.2", "10.1.1.2", 1, 999, 0, 0, 6],
                        ["10.1.1.1", "198.51.100.1", 3, 4000, 40000, 80, 6],
                        ["192.0.2.1", "198.51.100.1", 3, 555, 1, 2, 17]]},
 {"seq": 5, "records": [["10.2.0.1", "203.0.113.5", 4, 111, 53, 5353, 17],
                        ["203.0.113.5", "10.2.0.1", 4, 222, 5353, 53, 17],
                        ["10.3.0.1", "198.51.100.9", 1, 64, 0, 2048, 1]]}
]
JSON

# run NAME [LINE]: one agent under that configuration receives a.json and
# stops; its records, without the two time columns, sorted, in NAME.got.
run() {
  conf "${2:-}" | ns_config
  rm -f "$w/log" "$w/debug"
  ns_log_mark
  ns_start "$1" "$bin"
  local agent=$NS_PID
  ns_check "$1: listening" ns_wait_log "tollflow[$agent]: listening port $port"
  $nf5 send $port "$w/a.json" >"$w/$1.hex"
  ns_check "$1: received" ns_wait_grep "$w/debug" " ip:6 "
  ns_stop "$agent" TERM 30
  ns_expect_eq "$1: status after SIGTERM" "$NS_STATUS" 0
  cut -f3- "$w/log" | sort >"$w/$1.got"
}

run none
$nf5 expect 10.0.0.0/8 "$w/none.hex" >"$w/every_second"
ns_check "no keyword: every second record" diff -u "$w/every_second" "$w/none.got"
ns_check "no keyword: nothing echoed" sh -c "! grep -qF 'config: set alternation' '$NS_SYSLOG'"

run on "alternation on"
ns_check "on: echoed" ns_log_has "config: set alternation to on"
ns_check "on: the lines of no keyword" diff -u "$w/none.got" "$w/on.got"

run off "alternation off"
ns_check "off: echoed" ns_log_has "config: set alternation to off"
$nf5 expect 10.0.0.0/8:off "$w/off.hex" >"$w/every"
ns_check "off: every record that passes" diff -u "$w/every" "$w/off.got"
# Spelled out: all four records of the pair, both ways, and the rest whole.
ns_expect_eq "off: the pairs in full" "$(cut -f1,2,4,6-8 "$w/off.got")" \
  "$(printf '%s\n' "1	10.3.0.1	198.51.100.9	1	0	64" "17	10.2.0.1	203.0.113.5	2	222	111" \
      "6	10.1.1.1	198.51.100.1	3	2000	5000")"

# Rereads: off, then on, then off again. Each part is received before the
# next reread, and goes out only once the new configuration is echoed.
conf "alternation off" | ns_config
rm -f "$w/log" "$w/debug"
ns_log_mark
ns_start reread "$bin"
agent=$NS_PID
ns_check "reread: listening" ns_wait_log "tollflow[$agent]: listening port $port"
$nf5 send $port "$w/a.json" >"$w/r1.hex"
for step in "on 2 6" "off 3 12"; do
  set -- $step
  ns_check "reread: part $(( $2 - 1 )) received" ns_wait_grep "$w/debug" " ip:$3 "
  conf "alternation $1" | ns_config
  ns_log_mark
  kill -HUP "$agent"
  ns_check "reread: switched $1" ns_wait_log "config: set alternation to $1"
  $nf5 send $port "$w/a.json" >"$w/r$2.hex"
done
ns_check "reread: part 3 received" ns_wait_grep "$w/debug" " ip:18 "
ns_stop "$agent" TERM 30
ns_expect_eq "reread: status after SIGTERM" "$NS_STATUS" 0
$nf5 expect 10.0.0.0/8:off "$w/r1.hex" 10.0.0.0/8 "$w/r2.hex" 10.0.0.0/8:off "$w/r3.hex" >"$w/expected"
ns_check "reread: each part under its own setting" diff -u "$w/expected" <(cut -f3- "$w/log" | sort)

ns_done
