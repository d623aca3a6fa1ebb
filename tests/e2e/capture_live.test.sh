#!/usr/bin/env bash
# tolleth -D on one end of a veth pair, frames injected on the other end
# from a network namespace of the test: the records that reach the text log
# are those the frames imply, and the kernel dropped none.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

tolleth=$TOLLMARK_BIN/tolleth
craft=$TOLLMARK_FIXTURES/pcap/craft.py

ns_check "veth pair" ns_veth tm0 tm1
ns_check "far end in its own namespace" ns_peer peer tm1

# STATS (256) and MISC (128); a flush every second prints the statistics.
ns_config <<CONF
logfile $NS_WORK/traffic.log
dumpfile $NS_WORK/traffic.dump
debugfile $NS_WORK/debug.log
debug 384
writemode file
headers eth 14 1
segment 10.0.0.0 255.0.0.0
device tm0
flush 1
fdelay 60
CONF

debug_has() { grep -qF -- "$1" "$NS_WORK/debug.log" 2>/dev/null; }

ns_start tolleth "$tolleth" -D
agent=$NS_PID
ns_check "capturing on tm0" _ns_poll 10 debug_has "tm0 set to promiscous mode"

ip netns exec peer python3 "$craft" send tm1 "$TOLLMARK_FIXTURES/pcap/live.frames"
# Seven frames pass the rules; the statistics of a flush show them counted.
ns_check "every frame counted" _ns_poll 15 debug_has "ignored: 1 netignored: 0 local:0 ip:7 "
ns_check "per protocol" debug_has "udp: 1 tcp:6 icmp:0 other:0"

ns_stop "$agent" TERM 30
ns_expect_eq "stopped with status 1" "$NS_STATUS" 1
# Columns 1 and 2 are times of this run; the order of the two records in
# their bucket follows the number of flushes that kept them.
ns_expect_eq "the records of the frames sent" "$(cut -f3- "$NS_WORK/traffic.log" | sort)" \
  "$(printf '%s\n' "17	10.0.0.2	0	8.8.4.4	0	1	0	60	tm0	unknown	10.0.0.0/8" \
                   "6	10.0.0.1	0	8.8.8.8	0	3	1000	600	tm0	unknown	10.0.0.0/8")"
ns_check "no frame dropped by the kernel" debug_has "capture: 9 frames received, 0 dropped by the kernel"

ns_done
