#!/usr/bin/env bash
# A few thousand random and truncated datagrams from a seeded generator do
# not bring tollflow down; a valid datagram after them is still counted.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

bin=$TOLLMARK_BIN/tollflow
nf5="python3 $TOLLMARK_FIXTURES/netflow/nf5.py"
w=$NS_WORK
port=7340
printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile %s/debug\ndebug 256\nwritemode file\n' "$w" "$w" "$w" | ns_config
printf 'flush 300\nfdelay 60\ndport %s\nsegment 10.0.0.0 255.0.0.0\n' "$port" >>"$NS_CONFIG"

# At trace level 3 the datagrams of other versions are told once per
# exporter and version, and counted after that.
ns_start tollflow "$bin" -t 3
agent=$NS_PID
ns_check "agent listening" ns_wait_file /var/tmp/tollflow.pid
ns_check "socket bound" _ns_poll 10 sh -c "ss -uln | grep -q ':$port '"
if ns_log_has "accounting core not built yet"; then echo "skipped: the accounting core is not built yet"; exit 77; fi

for seed in 1 2 3; do
  $nf5 garbage $port "$seed" 1500
done
ns_check "alive after the garbage" kill -0 "$agent"

# Two equal records: whatever the alternation stands at, exactly one of them
# is registered.
cat >"$w/valid.json" <<'JSON'
[{"seq": 0, "records": [["10.255.255.254", "192.0.2.99", 4242, 1234, 1, 2, 6],
                        ["10.255.255.254", "192.0.2.99", 4242, 1234, 1, 2, 6]]}]
JSON
$nf5 send $port "$w/valid.json" >/dev/null
ns_stop "$agent" TERM 30
ns_expect_eq "status after SIGTERM" "$NS_STATUS" 0
first_lines=$(ns_log_lines | grep -c "is unsupported$")
echo "other versions: $first_lines first lines, $(ns_log_count "is unsupported: ") counts, of $(( 3 * 1500 )) datagrams"
ns_check "other versions: at most one line per exporter and version (got $first_lines)" \
  test "$first_lines" -ge 1 -a "$first_lines" -le 64
ns_check "other versions: the rest counted and told at the stop" \
  ns_log_has "is unsupported: "
ns_check "valid record counted" grep -qP '\t6\t10\.255\.255\.254\t0\t192\.0\.2\.99\t0\t1\t0\t1234\t4242\tunknown\t10\.0\.0\.0/8$' "$w/log"

ns_done
