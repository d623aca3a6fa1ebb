#!/usr/bin/env bash
# tolleth on the outside interface of a host that masquerades an inside
# network with nftables: the kernel's connection tracking names the inside
# host of every UDP, TCP and ICMP echo connection, and the traffic is billed
# to it and its port, not to the external address. Two inside hosts talking
# at once keep their own records; a connection made before the agent
# started is found in the table it reads at start; an agent started without
# "serverextip" takes it up from a reread.
#
#   inside1 192.168.50.2 --+
#                          br0 192.168.50.1 [this namespace, masquerade] out0 10.9.0.1 -- out1 10.9.0.2 remote
#   inside2 192.168.50.3 --+
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

need_tools nft

tolleth=$TOLLMARK_BIN/tolleth
peer=$TOLLMARK_FIXTURES/nat/peer.py
external=10.9.0.1
remote=10.9.0.2

ns_check "outside veth pair" ns_veth out0 out1
ns_check "remote host" ns_peer remote out1
ip addr add $external/24 dev out0
ip netns exec remote ip addr add $remote/24 dev out1
# A second address of the remote host, for the connection made before start.
earlier=10.9.0.3
ip netns exec remote ip addr add $earlier/24 dev out1

ip link add br0 type bridge && ip link set br0 up
ip addr add 192.168.50.1/24 dev br0
for i in 1 2; do
  ns_check "inside veth pair $i" ns_veth in${i}a in${i}b
  ip link set in${i}a master br0
  ns_check "inside host $i" ns_peer inside$i in${i}b
  ip netns exec inside$i ip addr add 192.168.50.$(( i + 1 ))/24 dev in${i}b
  ip netns exec inside$i ip route add default via 192.168.50.1
done
echo 1 >/proc/sys/net/ipv4/ip_forward
ns_check "masquerade rules" nft -f - <<NFT
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "out0" masquerade
  }
}
NFT

# MISC (128) says which source the masquerade stage reads, STATS (256) what
# its cache holds at each flush.
ns_config <<CONF
logfile $NS_WORK/traffic.log
dumpfile $NS_WORK/traffic.dump
debugfile $NS_WORK/debug.log
debug 384
writemode file
headers eth 14 1
segment $external 255.255.255.255
serverextip $external
device out0
flush 1
fdelay 60
CONF

debug_has() { grep -qF -- "$1" "$NS_WORK/debug.log" 2>/dev/null; }

ns_start remote ip netns exec remote python3 "$peer" serve $remote 5353 8080 "$NS_WORK/remote.ready"
ns_check "remote host listens" ns_wait_file "$NS_WORK/remote.ready"
ns_start earlier ip netns exec remote python3 "$peer" serve $earlier 5353 8080 "$NS_WORK/earlier.ready"
ns_check "remote host listens on its second address" ns_wait_file "$NS_WORK/earlier.ready"
ns_check "a connection before the agent starts" \
  ip netns exec inside1 python3 "$peer" udp 192.168.50.2 $earlier 5353 42001

ns_start tolleth "$tolleth" -D
agent=$NS_PID
ns_check "capturing on out0" _ns_poll 10 debug_has "out0 set to promiscous mode"
ns_check "mappings from connection tracking" debug_has "masquerade: connection tracking, 1 mappings"
# The same connection goes on: the kernel reports nothing new of it.
ns_check "the earlier connection goes on" \
  ip netns exec inside1 python3 "$peer" udp 192.168.50.2 $earlier 5353 42001

ns_start talk1 ip netns exec inside1 python3 "$peer" talk 192.168.50.2 $remote 5353 8080 40001
talk1=$NS_PID
ns_start talk2 ip netns exec inside2 python3 "$peer" talk 192.168.50.3 $remote 5353 8080 41001
talk2=$NS_PID
ns_wait_exit "$talk1" 30
ns_expect_eq "inside host 1 got every answer" "$NS_STATUS" 0
ns_wait_exit "$talk2" 30
ns_expect_eq "inside host 2 got every answer" "$NS_STATUS" 0

ns_check "the flush reports the cache" \
  _ns_poll 10 grep -qE "masquerade: [1-9][0-9]* mappings held, 0 refused with the cache full" "$NS_WORK/debug.log"
ns_stop "$agent" TERM 30
ns_expect_eq "stopped with status 1" "$NS_STATUS" 1

# Fields 3 to 7: protocol, source, source port, destination, destination
# port; the text log carries no ports (always 0). Every second frame is
# registered, so each connection leaves a record in one direction at least;
# none stays with the external address.
records=$(cut -f3-7 "$NS_WORK/traffic.log" | sort -u)
billed() { printf '%s\n' "$records" | grep -qxE "$1"; }
for addr in 192.168.50.2 192.168.50.3; do
  for proto in "17 UDP" "6 TCP" "1 ICMP"; do
    set -- $proto
    ns_check "$2 of $addr billed to it" \
      billed "$1	($addr	0	$remote	0|$remote	0	$addr	0)"
  done
done
ns_check "the earlier connection billed to its inside host" \
  billed "17	(192.168.50.2	0	$earlier	0|$earlier	0	192.168.50.2	0)"
ns_check "nothing billed to the external address" \
  bash -c "! printf '%s\n' \"\$1\" | grep -qF '$external'" _ "$records"

# Without serverextip the traffic stays with the external address, until a
# reread names it.
agent_config() {
  ns_config <<CONF
logfile $NS_WORK/traffic2.log
dumpfile $NS_WORK/traffic2.dump
debugfile $NS_WORK/debug2.log
debug 128
writemode file
headers eth 14 1
segment $external 255.255.255.255
$1
device out0
flush 1
fdelay 60
CONF
}
agent_config ""
debug2_has() { grep -qF -- "$1" "$NS_WORK/debug2.log" 2>/dev/null; }
ns_start tolleth2 "$tolleth" -D
agent=$NS_PID
ns_check "capturing again" _ns_poll 10 debug2_has "out0 set to promiscous mode"
ns_check "traffic before the reread" \
  ip netns exec inside2 python3 "$peer" udp 192.168.50.3 $earlier 5353 43001
agent_config "serverextip $external"
kill -HUP "$agent"
ns_check "the reread takes up connection tracking" \
  _ns_poll 10 debug2_has "masquerade: connection tracking"
ns_check "traffic after the reread" \
  ip netns exec inside2 python3 "$peer" udp 192.168.50.3 $earlier 5353 43003
ns_stop "$agent" TERM 30
records=$(cut -f3-7 "$NS_WORK/traffic2.log" | sort -u)
ns_check "before the reread billed to the external address" \
  billed "17	($external	0	$earlier	0|$earlier	0	$external	0)"
ns_check "after the reread billed to the inside host" \
  billed "17	(192.168.50.3	0	$earlier	0|$earlier	0	192.168.50.3	0)"

ns_done
