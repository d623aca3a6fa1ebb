#!/usr/bin/env bash
# tollflow's stop counts what the socket already holds: datagrams that came
# while the agent was stopped (SIGSTOP) are all written after SIGTERM, which
# the loop handles before it reads the socket.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

bin=$TOLLMARK_BIN/tollflow
nf5="python3 $TOLLMARK_FIXTURES/netflow/nf5.py"
w=$NS_WORK
port=7321

printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile %s/debug\ndebug 256\nwritemode file\nflush 300\nfdelay 60\ndport %s\nsegment 10.0.0.0 255.0.0.0\n' \
  "$w" "$w" "$w" "$port" | ns_config

ns_start tollflow "$bin"
agent=$NS_PID
ns_check "agent listening" ns_wait_log "tollflow[$agent]: listening port $port"

# 300 datagrams of 3 records each, every record a host pair of its own.
awk 'BEGIN {
  printf "["
  for (d = 0; d < 300; d++) {
    printf "%s{\"seq\": %d, \"records\": [", d ? ",\n" : "", d * 3
    for (r = 0; r < 3; r++) {
      n = d * 3 + r
      printf "%s[\"10.5.%d.%d\", \"198.51.100.%d\", 1, %d, 40000, 80, 6]", r ? ", " : "", int(n / 250), n % 250, 1 + n % 200, 100 + n
    }
    printf "]}"
  }
  print "]"
}' >"$w/held.json"

kill -STOP "$agent"
$nf5 send $port "$w/held.json" >"$w/held.hex"
kill -TERM "$agent"
kill -CONT "$agent"
ns_wait_exit "$agent" 30
ns_expect_eq "status after SIGTERM" "$NS_STATUS" 0
$nf5 expect 10.0.0.0/8 "$w/held.hex" >"$w/expected"
cut -f3- "$w/log" | sort >"$w/got"
ns_check "every record the socket held written" diff -u "$w/expected" "$w/got"
ns_check "statistics of the final flush" grep -q " ip:900 " "$w/debug"

ns_done
