#!/usr/bin/env bash
# tolleth -r on a crafted capture file of frames whose length field reads 0
# (IPv4 total length, IPv6 payload length), as a capture of the host's own
# outgoing traffic under TCP segmentation offload holds them, cut to 128
# bytes: each is billed its length on the wire less the Ethernet header, and
# the statistics count them. Beside them, a host talking to itself over
# IPv6 (::1 to ::1) is local as it is over IPv4, and frames under the IPv4
# type whose version field is not 4 are ignored.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

tolleth=$TOLLMARK_BIN/tolleth
craft=$TOLLMARK_FIXTURES/pcap/craft.py
export TZ=UTC

ns_config <<CONF
logfile $NS_WORK/traffic.log
dumpfile $NS_WORK/traffic.dump
debugfile $NS_WORK/debug.log
debug 256
writemode file
headers eth 14 1
segment 10.0.0.0 255.0.0.0
segment 2001:db8:1::/48
segment ::1/128
alternation off
device eth0
flush 10
fdelay 5
CONF

python3 "$craft" pcap "$NS_WORK/lengths.pcap" "$TOLLMARK_FIXTURES/pcap/lengths.frames"
ns_check "the six long frames cut to the snapshot of 128 bytes" python3 - "$NS_WORK/lengths.pcap" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at, cut = 24, 0
while at < len(data):
    caplen, wirelen = struct.unpack("<II", data[at + 8:at + 16])
    cut += caplen < wirelen
    at += 16 + caplen
sys.exit(0 if cut == 6 else 1)
PY
ns_start lengths "$tolleth" -r "$NS_WORK/lengths.pcap"
ns_wait_exit "$NS_PID" 30
ns_expect_eq "status 0" "$NS_STATUS" 0
ns_expect_eq "each frame billed its length on the wire, or its length field where it has one" \
  "$(cut -f3- "$NS_WORK/traffic.log" | sort)" \
  "$(printf '%s\t' 6 10.0.0.1 0 8.8.8.8 0 4 6915 4546 eth0 unknown; printf '10.0.0.0/8\n'
     printf '%s\t' 6 2001:db8:1::5 0 2001:4860::8888 0 2 1480 6915 eth0 unknown; printf '2001:db8:1::/48\n')"
debug_has() { grep -qF -- "$1" "$NS_WORK/debug.log"; }
ns_check "the frames sized by the wire counted" debug_has "total length 0, taken from the frame:5"
ns_check "::1 to ::1 and 10.0.0.3 to itself local; two versions not 4 and an ARP frame ignored" \
  debug_has "ignored: 3 netignored: 0 local:2 ip:6 "

ns_done
