#!/usr/bin/env bash
# Sampled NetFlow from exporters that announce their sampling. pmacctd's
# nfprobe exports one capture file sampled 1 in 4 as v9 and as IPFIX: an
# options record of sampler id 1, mode random and random interval 4, and
# flow records that name sampler 1. The datagrams are captured on lo as they
# pass and decoded by tshark. Crafted v5 datagrams carry interval 4 in their
# header. The alternation is off, so that every record counts. With
# renormalize on every billed byte count is four times the decoded octets;
# with it off exactly the decoded octets, and the exporter's warning is said
# once. Either way no record goes at an unknown rate.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
need_tools pmacctd tshark tcpdump
. "$(dirname "$0")/pmacctd_lib.sh"

bin=$TOLLMARK_BIN/tollflow
nf5="python3 $TOLLMARK_FIXTURES/netflow/nf5.py"
records="python3 $TOLLMARK_FIXTURES/netflow/tshark_records.py"
w=$NS_WORK
port=7332
$nf5 pcap "$w/replay.pcap" ipv6
warning="exporter 127.0.0.1 announces sampling 1 in 4; its records are billed as sent (set renormalize on to scale them)"

conf() {  # conf LINES...
  printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile %s/debug\ndebug 384\n' "$w" "$w" "$w"
  printf 'flush 300\nfdelay 60\ndport %s\nalternation off\n' "$port"
  printf 'segment 10.1.0.0 255.255.0.0\nsegment 2001:db8:1::/48\n'
  printf '%s\n' "$@"
}

# check_billed NAME SWITCH: the text log of a run with renormalize SWITCH
# against $w/NAME.expected, the lines of the records as sent: four times
# their bytes with on, as sent with off; the warning said once with off
# (waited for before the agent stopped), never with on.
check_billed() {
  local name=$1 switch=$2
  ns_check "$name: records expected" test -s "$w/$name.expected"
  cut -f3- "$w/log" | sort >"$w/$name.got"
  if [ "$switch" = on ]; then
    ns_check "$name: each billed byte count is four times the record's" \
      diff -u <(awk -F'\t' -v OFS='\t' '{ $7 = $7 * 4; $8 = $8 * 4; print }' "$w/$name.expected" | sort) \
      "$w/$name.got"
    ns_expect_eq "$name: no warning" "$(ns_log_count "$warning")" 0
  else
    ns_check "$name: billed as sent" diff -u "$w/$name.expected" "$w/$name.got"
    ns_expect_eq "$name: the warning once" "$(ns_log_count "$warning")" 1
  fi
}

# nfprobe_as NAME VERSION SWITCH: pmacctd exports the capture sampled 1 in
# 4 as VERSION (9 or 10) to a fresh tollflow with renormalize SWITCH.
nfprobe_as() {
  local name=$1 version=$2 switch=$3
  conf "writemode file" "renormalize $switch" | ns_config
  pmacctd_export "$name" $port "plugins: nfprobe" "nfprobe_receiver: 127.0.0.1:$port" \
    "nfprobe_version: $version" "sampling_rate: 4"
  [ "$switch" = on ] || ns_check "$name: warning said" ns_wait_log "$warning"
  pmacctd_finish "$name"
  # What the exporter announced: sampler 1, random, 1 in 4.
  tshark -n -r "$w/$name.pcap" -d udp.port==$port,cflow -V >"$w/$name.decoded" 2>/dev/null
  ns_check "$name: options record of a random sampler 1 in 4" sh -c \
    "grep -q 'SamplerID: 1' '$w/$name.decoded' && grep -q 'SamplerMode: Random' '$w/$name.decoded' &&
     grep -q 'SamplerRandomInterval: 4' '$w/$name.decoded'"
  [ "$switch" = off ] || ns_check "$name: the rate kept for the next start" \
    grep -qx "::ffff:127.0.0.1 $version 0 1 4" "$w/dump.sampling"
  ns_check "$name: options records read, every record's rate known" sh -c \
    "grep -q 'options records:[1-9]' '$w/$name.debug' && ! grep -q 'unknown sampler' '$w/$name.debug'"
  $records "$w/$name.pcap" $port >"$w/$name.records"
  $nf5 expect-records "10.1.0.0/16,2001:db8:1::/48:off" "$w/$name.records" >"$w/$name.expected"
  check_billed "$name" "$switch"
}

for version in 9 10; do
  for switch in on off; do
    nfprobe_as "v$version-$switch" $version $switch
  done
done
ns_check "v9 billed IPv6 records" grep -q $'\t2001:db8:1::' "$w/v9-on.got"
ns_check "IPFIX billed IPv6 records" grep -q $'\t2001:db8:1::' "$w/v10-on.got"

# NetFlow v5: interval 4 in the header, in the deterministic and the random
# mode (top 2 bits 01 and 10).
cat >"$w/v5.json" <<'DATAGRAMS'
[{"seq": 0, "sampling": 16388, "records": [["10.1.0.5", "198.51.100.7", 3, 1500, 40000, 80, 6],
                                           ["198.51.100.7", "10.1.0.5", 3, 9000, 80, 40000, 6],
                                           ["10.1.0.6", "203.0.113.9", 3, 76, 5353, 53, 17]]},
 {"seq": 3, "sampling": 32772, "records": [["10.1.0.5", "198.51.100.7", 3, 500, 40000, 80, 6],
                                           ["203.0.113.40", "10.1.0.10", 4, 333, 50000, 25, 6]]}]
DATAGRAMS
for switch in on off; do
  name=v5-$switch
  rm -f "$w/log" "$w/debug"
  conf "writemode file" "renormalize $switch" | ns_config
  ns_log_mark
  ns_start "$name-agent" "$bin"
  AGENT=$NS_PID
  ns_check "$name: agent listening" ns_wait_log "tollflow[$AGENT]: listening port $port"
  $nf5 send $port "$w/v5.json" >"$w/$name.hex"
  [ "$switch" = on ] || ns_check "$name: warning said" ns_wait_log "$warning"
  ns_stop "$AGENT" TERM 30
  ns_expect_eq "$name: agent status after SIGTERM" "$NS_STATUS" 0
  cp "$w/debug" "$w/$name.debug"
  $nf5 expect "10.1.0.0/16:off" "$w/$name.hex" >"$w/$name.expected"
  check_billed "$name" "$switch"
done

ns_done
