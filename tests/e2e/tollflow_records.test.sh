#!/usr/bin/env bash
# Crafted datagrams through tollflow into its text log: the rules, the
# alternation across datagrams, a reread on SIGHUP (changed and broken), and
# a stop on SIGTERM that writes every pending record and ends with status 0.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

bin=$TOLLMARK_BIN/tollflow
nf5="python3 $TOLLMARK_FIXTURES/netflow/nf5.py"
w=$NS_WORK
port=7320

conf() {  # conf DPORT SEGMENT-LINES...
  printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile %s/debug\ndebug 256\nwritemode file\n' "$w" "$w" "$w"
  printf 'flush 300\nfdelay 60\ndport %s\n' "$1"
  shift
  printf '%s\n' "$@"
}
conf $port "segment 10.0.0.0 255.0.0.0" | ns_config

ns_start tollflow "$bin"
agent=$NS_PID
ns_check "agent listening" ns_wait_log "tollflow[$agent]: listening port $port"
if ns_log_has "accounting core not built yet"; then echo "skipped: the accounting core is not built yet"; exit 77; fi

# First phase: what the segment 10.0.0.0/8 alone decides.
cat >"$w/a.json" <<'JSON'
[
 {"seq": 0, "records": [["10.1.1.1", "198.51.100.1", 3, 1000, 40000, 80, 6]]},
 {"seq": 1, "records": [["10.1.1.1", "198.51.100.1", 3, 2000, 40000, 80, 6]]},
 {"seq": 2, "records": [["198.51.100.1", "10.1.1.1", 3, 500, 80, 40000, 6],
                        ["10.1.1.2", "10.1.1.2", 1, 999, 0, 0, 6],
                        ["10.1.1.1", "198.51.100.1", 3, 4000, 40000, 80, 6]]},
 {"seq": 5, "count": 5, "records": [["10.2.0.1", "203.0.113.5", 0, 111, 1, 2, 47],
                                    ["10.2.0.1", "203.0.113.5", 0, 222, 1, 2, 47],
                                    ["203.0.113.5", "10.2.0.1", 65535, 333, 53, 5353, 17]]},
 {"seq": 10, "records": [["192.168.1.1", "198.51.100.1", 1, 50, 1, 2, 6],
                         ["10.3.0.1", "198.51.100.9", 1, 64, 0, 2048, 1],
                         ["10.3.0.1", "198.51.100.9", 1, 64, 0, 2048, 1]]},
 {"seq": 13, "version": 9, "records": [["10.9.9.9", "198.51.100.9", 1, 777, 1, 2, 6]]}
]
JSON
$nf5 send $port "$w/a.json" >"$w/a.hex"

# Second phase after a reread that adds 192.168.0.0/16 and changes dport:
# the new segment counts at once, the socket stays on the old port.
conf 7399 "segment 10.0.0.0 255.0.0.0" "segment 192.168.0.0 255.255.0.0" | ns_config
ns_log_mark
kill -HUP "$agent"
ns_check "reread" ns_wait_log "config: set port number for daemon to 7399"
cat >"$w/b.json" <<'JSON'
[
 {"seq": 14, "records": [["192.168.1.1", "198.51.100.1", 1, 50, 1, 2, 6],
                         ["192.168.1.1", "198.51.100.1", 1, 60, 1, 2, 6],
                         ["10.1.1.1", "198.51.100.1", 3, 8000, 40000, 80, 6]]}
]
JSON
$nf5 send $port "$w/b.json" >"$w/b.hex"

# A broken file keeps the configuration in use.
printf 'no such keyword here\n' | ns_config
ns_log_mark
kill -HUP "$agent"
ns_check "failed reread logged" ns_wait_log "daemon.err tollflow[$agent]: error reading config file \`/etc/billing.conf': unknown keyword no in line 1, keeping the previous configuration"
cat >"$w/c.json" <<'JSON'
[
 {"seq": 17, "records": [["192.168.1.1", "198.51.100.1", 1, 70, 1, 2, 6],
                         ["192.168.1.1", "198.51.100.1", 1, 80, 1, 2, 6]]}
]
JSON
$nf5 send $port "$w/c.json" >"$w/c.hex"

# The records are young (fdelay 60): only the final flush writes them.
ns_check "nothing written before the stop" test ! -s "$w/log"
ns_stop "$agent" TERM 30
ns_expect_eq "status after SIGTERM" "$NS_STATUS" 0

$nf5 expect 10.0.0.0/8 "$w/a.hex" 192.168.0.0/16,10.0.0.0/8 "$w/b.hex" \
  192.168.0.0/16,10.0.0.0/8 "$w/c.hex" >"$w/expected"
cut -f3- "$w/log" | sort >"$w/got"
ns_check "every pending record written as the datagrams imply" diff -u "$w/expected" "$w/got"
# Spelled out for the first phase: the alternation skipped the first record
# after start, the local record and the unserved one flipped nothing.
ns_check "alternation across datagrams" grep -qP '^6\t10\.1\.1\.1\t0\t198\.51\.100\.1\t0\t3\t0\t14000\t3\tunknown\t10\.0\.0\.0/8$' "$w/got"
ns_check "all-zero records of a short datagram are not served" sh -c "! grep -qP '\t0\.0\.0\.0\t' '$w/got'"
ns_check "statistics of the final flush" grep -q "ignored: 0 netignored: 0 local:1 ip:14 " "$w/debug"
ns_check "sequence line" grep -q "exporter 127.0.0.1 engine 0/0: records:" "$w/debug"

ns_done
