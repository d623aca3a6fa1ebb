#!/usr/bin/env bash
# A flood of distinct host pairs past maxrecords through tollflow: ten
# rounds of NetFlow v5 datagrams to 127.0.0.1, 5,010 pairs against a bound
# of 1,000. The table is flushed at once each time it fills, the records
# silent longest first, though fdelay would write none; the agent keeps
# receiving, the dump file holds at most the bound after every round's
# flush, and the text log sums to exactly the records counted.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

bin=$TOLLMARK_BIN/tollflow
nf5="python3 $TOLLMARK_FIXTURES/netflow/nf5.py"
w=$NS_WORK
port=7350
BOUND=1000
ROUNDS=10

printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile %s/debug\ndebug 388\nwritemode file\n' "$w" "$w" "$w" >"$w/conf"
printf 'flush 1\nfdelay 3600\nmaxrecords %s\ndport %s\nsegment 10.0.0.0 255.0.0.0\n' "$BOUND" "$port" >>"$w/conf"
ns_config "$w/conf"

# Round r: 500 new subscribers of 10.2.0.0/16, each with one remote host,
# and in the first half ten steady pairs of 10.9.0.0/24. Every record is
# sent twice in a row: the alternation counts one of the two.
python3 - "$w/round" "$ROUNDS" <<'ROUNDS'
import json, sys
prefix, rounds = sys.argv[1], int(sys.argv[2])
seq = 0
for r in range(rounds):
    records = []
    for j in range(500):
        i = r * 500 + j
        local = "10.2.%d.%d" % (i // 250, 1 + i % 250)
        remote = "198.51.100.%d" % (1 + j % 50)
        rec = [local, remote, 3, 100 + i % 1400, 40000, 443, 6] if i % 3 else \
              [remote, local, 3, 60 + (i * 7) % 1300, 443, 40000, 6]
        records += [rec, rec]
    if r < rounds // 2:
        for k in range(1, 11):
            rec = ["10.9.0.%d" % k, "203.0.113.%d" % k, 4, 70 + k + r, 5000, 53, 17]
            records += [rec, rec]
    datagrams = []
    for at in range(0, len(records), 30):
        chunk = records[at:at + 30]
        datagrams.append({"seq": seq, "records": chunk})
        seq += len(chunk)
    json.dump(datagrams, open("%s.%02d.json" % (prefix, r), "w"))
ROUNDS

received_all() { [ "$(ss -Hnlu "sport = :$port" | awk '{ print $2 }')" = 0 ]; }
flushes_done() { [ "$(grep -c 'Write log finished' "$NS_SYSLOG")" -gt "$1" ]; }
# Every dump child started has finished its file.
dumps_done() {
  [ "$(grep -c 'dump process finished' "$w/debug" 2>/dev/null)" -ge "$(grep -c ': dumppid is ' "$NS_SYSLOG")" ]
}
dump_lines() { if [ -e "$w/dump" ]; then wc -l <"$w/dump"; else echo 0; fi; }

ns_start tollflow "$bin"
agent=$NS_PID
ns_check "agent listening" ns_wait_log "tollflow[$agent]: listening port $port"

largest=0
over=()
for r in $(seq -f %02g 0 $((ROUNDS - 1))); do
  $nf5 send $port "$w/round.$r.json" >"$w/round.$r.hex"
  if ! _ns_poll 10 received_all; then
    ns_fail "round $r: the agent received the datagrams"
    break
  fi
  # A flush after the last datagram was counted, and its dump child done.
  before=$(grep -c 'Write log finished' "$NS_SYSLOG")
  if ! _ns_poll 10 flushes_done "$before" || ! _ns_poll 10 dumps_done; then
    ns_fail "round $r: a flush and its dump followed"
    break
  fi
  lines=$(dump_lines)
  [ "$lines" -gt "$largest" ] && largest=$lines
  [ "$lines" -gt "$BOUND" ] && over+=("round $r: $lines")
done
ns_check "the agent kept running through the flood" kill -0 "$agent"
ns_expect_eq "no dump after a round held more than $BOUND records" "${over[*]:-}" ""
ns_check "the dump held records while the flood went on ($largest at most)" test "$largest" -gt 500

ns_stop "$agent" TERM 60
ns_expect_eq "status after SIGTERM" "$NS_STATUS" 0

saved=$(sed -n 's/.*\[STATE\] dump process finished, \([0-9]*\) records saved$/\1/p' "$w/debug")
ns_check "the dump children wrote records" test -n "$saved"
ns_expect_eq "no dump child wrote more than $BOUND" "$(echo "$saved" | awk -v b="$BOUND" '$1 > b' | wc -l)" 0

early=$(grep -c "tollflow\[$agent\]: table full: " "$NS_SYSLOG")
ns_check "the flood filled the table again and again ($early early flushes)" test "$early" -ge 8
ns_check "an early flush in the system log at warning" \
  grep -qE "^daemon\.warning tollflow\[$agent\]: table full: [0-9]+ records reached maxrecords $BOUND, early flush of the [0-9]+ silent longest, [0-9]+ kept$" "$NS_SYSLOG"
ns_expect_eq "each early flush also in the debug log, once" "$(grep -c '\[MISC \] table full: ' "$w/debug")" "$early"
ns_expect_eq "the statistics count the early flushes" \
  "$(grep -F '[STATS] early flushes:' "$w/debug" | tail -n 1 | sed 's/.*early flushes://')" "$early"
kept=$(sed -n 's/.*early flush of the \([0-9]*\) silent longest, \([0-9]*\) kept$/\1 \2/p' "$NS_SYSLOG")
ns_expect_eq "each early flush left at most three quarters of the bound" \
  "$(echo "$kept" | awk -v b="$BOUND" '$2 > b * 3 / 4 || $1 < b / 4' | wc -l)" 0

# Sums per protocol, subscriber, remote host, interface and network: a pair
# written early and seen again has more than one line.
sums() {
  awk -F'\t' '{ key = $1 "\t" $2 "\t" $4 "\t" $9 "\t" $11; c[key] += $6; i[key] += $7; o[key] += $8 }
       END { for (k in c) printf "%s\t%d\t%d\t%d\n", k, c[k], i[k], o[k] }' | sort
}
phases=()
for r in $(seq -f %02g 0 $((ROUNDS - 1))); do phases+=(10.0.0.0/8 "$w/round.$r.hex"); done
$nf5 expect "${phases[@]}" | sums >"$w/expected"
cut -f3- "$w/log" | sums >"$w/got"
ns_expect_eq "every pair of the flood in the text log" "$(wc -l <"$w/got")" 5010
ns_check "the text log sums to the records counted, pair by pair" diff -u "$w/expected" "$w/got"
ns_expect_eq "nothing dropped" "$(grep -F '[STATS] ignored:' "$w/debug" | tail -n 1 | sed 's/.*dropped://')" 0

ns_done
