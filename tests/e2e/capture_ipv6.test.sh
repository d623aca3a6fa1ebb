#!/usr/bin/env bash
# IPv6 beside IPv4: a capture made with scapy (tests/fixtures/pcap/mixed6.py)
# of interleaved IPv4 and IPv6 frames, through tolleth -r and, sent on a veth
# pair, through a live tolleth. The IPv6 frames give the IPv6 lines their
# headers imply; the IPv4 lines are those of the IPv4 frames alone; and
# without an IPv6 network the IPv6 frames are ignored, leaving the lines as
# they were.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

tolleth=$TOLLMARK_BIN/tolleth
mixed6=$TOLLMARK_FIXTURES/pcap/mixed6.py
export TZ=UTC

conf_for() {  # device, then the extra lines
  local device=$1
  shift
  printf '%s\n' "logfile $NS_WORK/traffic.log" "dumpfile $NS_WORK/traffic.dump" "debugfile $NS_WORK/debug.log" \
    "debug 256" "writemode file" "headers eth 14 1" "segment 10.0.0.0 255.0.0.0" "device $device" \
    "flush 10" "fdelay 5" "$@"
}
ipv6_lines=("segment 2001:db8:1::/48" "ignoremask6 64" "ignorenet 2001:db8:ffff::/48")

# The second column is the time the line was written; bucket order is no
# business of these checks.
logged() { cut -f1,3- "$NS_WORK/traffic.log" | sort; }
v4_only() { grep -v ':' || true; }
run() {  # name, capture file
  : >"$NS_WORK/traffic.log"
  : >"$NS_WORK/debug.log"
  ns_start "$1" "$tolleth" -r "$2"
  ns_wait_exit "$NS_PID" 30
  ns_expect_eq "$1: status 0" "$NS_STATUS" 0
}
debug_has() { grep -qF -- "$1" "$NS_WORK/debug.log"; }

/usr/bin/python3 "$mixed6" pcap "$NS_WORK/mixed.pcap" || ns_fail "scapy wrote the mixed capture"
/usr/bin/python3 "$mixed6" pcap "$NS_WORK/only4.pcap" --only4 || ns_fail "scapy wrote the IPv4 capture"

# Every second frame of each family; sizes are payload length plus 40 (the
# jumbogram's from its option), the two fragments share their record, the
# local /64 and the ignored network are dropped, the outside pair unserved.
expected6=$(printf '%s\n' \
  "20240301120001	6	2001:db8:1::5	0	2001:4860::8888	0	2	1440	1000	eth0	unknown	2001:db8:1::/48" \
  "20240301120002	17	2001:db8:1:0:1::7	0	2001:4860::53	0	2	428	0	eth0	unknown	2001:db8:1::/48" \
  "20240301120002	58	2001:db8:1:ffff::1	0	2606:4700::1111	0	1	0	104	eth0	unknown	2001:db8:1::/48" \
  "20240301120003	6	2001:db8:1::5	0	2001:4860::1	0	1	0	70040	eth0	unknown	2001:db8:1::/48")
expected4=$(printf '%s\n' \
  "20240301120001	6	10.0.0.1	0	8.8.8.8	0	2	500	100	eth0	unknown	10.0.0.0/8" \
  "20240301120002	17	10.0.1.2	0	1.1.1.1	0	1	60	0	eth0	unknown	10.0.0.0/8")

conf_for eth0 "${ipv6_lines[@]}" | ns_config
run mixed "$NS_WORK/mixed.pcap"
ns_expect_eq "mixed: the IPv6 lines" "$(logged | grep ':')" "$expected6"
ns_expect_eq "mixed: the IPv4 lines" "$(logged | v4_only)" "$expected4"
ns_check "mixed: statistics" debug_has "ignored: 0 netignored: 2 local:2 ip:18 "
ns_check "mixed: per protocol" debug_has "udp: 6 tcp:10 icmp:2 other:0"
ns_check "mixed: the IPv6 network echoed" ns_log_has "config: added network segment (netnumber 2001:db8:1::)"
ns_check "mixed: and its mask" ns_log_has "config: added network segment(netmask ffff:ffff:ffff::)"
mixed_v4=$(logged | v4_only)

run only4 "$NS_WORK/only4.pcap"
ns_expect_eq "IPv4 frames alone: the same IPv4 lines" "$(logged)" "$mixed_v4"

# Without an IPv6 network: the same lines as the IPv4 frames alone, byte for
# byte and in the same order, and the IPv6 frames counted as ignored.
conf_for eth0 | ns_config
run only4-v4conf "$NS_WORK/only4.pcap"
alone=$(cat "$NS_WORK/traffic.log" | cut -f1,3-)
run mixed-v4conf "$NS_WORK/mixed.pcap"
ns_expect_eq "no IPv6 network: the lines of the IPv4 frames alone" "$(cut -f1,3- "$NS_WORK/traffic.log")" "$alone"
ns_check "no IPv6 network: IPv6 frames ignored" debug_has "ignored: 18 netignored: 0 local:0 ip:6 "

# Live: the same frames sent on a veth pair from a namespace of the test.
ns_check "veth pair" ns_veth tm6a tm6b
ns_check "far end in its own namespace" ns_peer peer6 tm6b
conf_for tm6a "${ipv6_lines[@]}" | sed 's/^flush 10$/flush 1/; s/^fdelay 5$/fdelay 60/; s/^debug 256$/debug 384/' | ns_config
: >"$NS_WORK/traffic.log"
: >"$NS_WORK/debug.log"
ns_start live "$tolleth" -D
agent=$NS_PID
ns_check "live: capturing" _ns_poll 10 grep -qF "tm6a set to promiscous mode" "$NS_WORK/debug.log"
ip netns exec peer6 /usr/bin/python3 "$mixed6" send tm6b || ns_fail "live: frames sent"
ns_check "live: every frame counted" _ns_poll 15 debug_has "ignored: 0 netignored: 2 local:2 ip:18 "
ns_stop "$agent" TERM 30
ns_expect_eq "live: stopped with status 1" "$NS_STATUS" 1
ns_expect_eq "live: the records of the frames sent" "$(cut -f3- "$NS_WORK/traffic.log" | sort)" \
  "$(printf '%s\n%s\n' "$expected6" "$expected4" | cut -f2- | sed 's/\teth0\t/\ttm6a\t/' | sort)"

ns_done
