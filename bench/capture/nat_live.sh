#!/usr/bin/env bash
# What masquerade remapping costs the live agent: an inside host sends UDP
# datagrams over many connections through a host that masquerades them with
# nftables; tolleth captures on its outside interface, once with
# "serverextip" unset and once set (mappings from connection tracking, with
# a new-connection event for each connection). For each run: frames the
# capture received, the agent's CPU seconds, and frames per CPU-second.
#
#   bench/capture/nat_live.sh [CONNECTIONS [DATAGRAMS [ROUNDS]]]
#
# The two runs alternate for ROUNDS rounds (default 3), so that a machine
# busy with other work weighs on both alike.
#
# (root; a -DTOLLMARK_BENCH=ON build in build-bench/). Everything runs in
# the namespaces of tests/lib/ns.sh: no frame leaves them.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
. "$source_dir/tests/lib/ns.sh"
ns_enter "$@"

bin=${TOLLMARK_BENCH_BIN:-$source_dir/build-bench/bin}
connections=${1:-2000}
datagrams=${2:-1000}
rounds=${3:-3}
external=10.9.0.1 remote=10.9.0.2

ns_veth out0 out1 || exit 1
ns_peer remote out1 || exit 1
ip addr add $external/24 dev out0
ip netns exec remote ip addr add $remote/24 dev out1
# The remote host drops the datagrams unanswered: only the sent ones cross.
ip netns exec remote nft -f - <<NFT || exit 1
table ip sink {
  chain input { type filter hook input priority 0; policy accept; udp dport 9 drop; }
}
NFT
ns_veth in0 in1 || exit 1
ns_peer inside in1 || exit 1
ip addr add 192.168.50.1/24 dev in0
ip netns exec inside ip addr add 192.168.50.2/24 dev in1
ip netns exec inside ip route add default via 192.168.50.1
echo 1 >/proc/sys/net/ipv4/ip_forward
nft -f - <<NFT || exit 1
table ip nat {
  chain postrouting { type nat hook postrouting priority srcnat; policy accept; oifname "out0" masquerade; }
}
NFT

# NAME EXTRA-CONFIG-LINE: one run; prints frames, CPU seconds, frames/CPU-s.
run() {
  ns_config <<CONF
logfile $NS_WORK/$1.log
dumpfile $NS_WORK/$1.dump
debugfile $NS_WORK/$1.debug
debug 384
writemode file
headers eth 14 1
segment $external 255.255.255.255
$2
device out0
flush 10
fdelay 60
CONF
  ns_start "$1" "$bin/tolleth" -D
  local agent=$NS_PID
  _ns_poll 10 grep -sqF "out0 set to promiscous mode" "$NS_WORK/$1.debug" || return 1
  ip netns exec inside python3 - "$connections" "$datagrams" <<'PY'
import socket, sys
conns, per = int(sys.argv[1]), int(sys.argv[2])
socks = []
for i in range(conns):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("192.168.50.2", 20000 + i))
    socks.append(s)
payload = b"x" * 64
for _ in range(per):
    for s in socks:
        s.sendto(payload, ("10.9.0.2", 9))
PY
  sleep 1  # the capture buffer hands over its last block after the read time-out
  local stat cpu
  read -r -a stat </proc/"$agent"/stat
  cpu=$(( stat[13] + stat[14] ))
  ns_stop "$agent" TERM 30
  local frames
  frames=$(grep -oE "capture on out0 closed: [0-9]+ frames" "$NS_WORK/$1.debug" | grep -oE "[0-9]+ frames" | cut -d' ' -f1)
  awk -v name="$1" -v f="${frames:-0}" -v t="$cpu" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { s = t / hz; printf "%-10s %9d frames %7.2f CPU s %12.0f frames per CPU-second\n", name, f, s, (s > 0 ? f / s : 0) }'
}

for round in $(seq "$rounds"); do
  run "unset.$round" ""
  run "set.$round" "serverextip $external"
done
ns_done
