#!/usr/bin/env bash
# A v9 and an IPFIX template with both families' address fields (IPv4 8 and
# 12, IPv6 27 and 28, as Cisco's MPLS templates have them), the unused
# family's addresses zero, replayed to tollflow over 127.0.0.1: each record
# is billed under its own family's rules, into the text log; a record with
# both families set is billed as IPv4, one with none is billed nowhere, and
# the statistics count both.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

bin=$TOLLMARK_BIN/tollflow
w=$NS_WORK
port=7335

printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile %s/debug\ndebug 256\nwritemode file\n' "$w" "$w" "$w" | ns_config
printf 'flush 300\nfdelay 60\ndport %s\nalternation off\nsegment 10.1.0.0 255.255.0.0\nsegment 2001:db8:1::/48\n' \
  "$port" >>/etc/billing.conf

ns_start tollflow "$bin"
agent=$NS_PID
ns_check "agent listening" ns_wait_log "tollflow[$agent]: listening port $port"

# One datagram of each version: the template and six records, received on
# input interface 9 (v9) or 10 (IPFIX), so that each version's records are
# records of their own.
ns_check "datagrams sent" python3 - "$port" <<'PY'
import socket, struct, sys
port = int(sys.argv[1])
fields = [(8, 4), (12, 4), (27, 16), (28, 16), (7, 2), (11, 2), (4, 1), (10, 2), (1, 4)]

def record(src4, dst4, src6, dst6, octets, inp):
    return (socket.inet_aton(src4) + socket.inet_aton(dst4) + socket.inet_pton(socket.AF_INET6, src6) +
            socket.inet_pton(socket.AF_INET6, dst6) + struct.pack("!HHBHI", 40000, 443, 6, inp, octets))

def records(inp):
    return b"".join([
        record("10.1.0.1", "198.51.100.1", "::", "::", 1000, inp),                      # IPv4, out
        record("0.0.0.0", "0.0.0.0", "2001:4860::8888", "2001:db8:1::5", 2000, inp),    # IPv6, in
        record("0.0.0.0", "0.0.0.0", "2001:db8:1::5", "2001:4860::8888", 3000, inp),    # IPv6, out
        record("10.1.0.2", "198.51.100.2", "2001:db8:1::9", "2001:4860::9", 4000, inp), # both: IPv4
        record("0.0.0.0", "0.0.0.0", "::", "::", 5000, inp),                            # neither
        record("10.1.0.3", "10.1.0.3", "::", "::", 6000, inp),                          # IPv4, local
    ])

def datagram(version, tset, inp):
    template = struct.pack("!HH", 256, len(fields)) + b"".join(struct.pack("!HH", t, n) for t, n in fields)
    sets = [(tset, template), (256, records(inp))]
    body = b"".join(struct.pack("!HH", i, len(d) + 4) + d for i, d in sets)
    if version == 9:
        return struct.pack("!HHIIII", 9, len(sets), 1000, 1709294400, 0, 0) + body
    return struct.pack("!HHIII", 10, 16 + len(body), 1709294400, 0, 0) + body

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(datagram(9, 0, 9), ("127.0.0.1", port))
s.sendto(datagram(10, 2, 10), ("127.0.0.1", port))
PY
ns_stop "$agent" TERM 30
ns_expect_eq "agent status after SIGTERM" "$NS_STATUS" 0

line() { printf '%s\t' "$@" | sed 's/\t$//'; }
expected=$(for device in 9 10; do
  line 6 10.1.0.1 0 198.51.100.1 0 1 0 1000 "$device" unknown 10.1.0.0/16; echo
  line 6 10.1.0.2 0 198.51.100.2 0 1 0 4000 "$device" unknown 10.1.0.0/16; echo
  # The two IPv6 records are one host pair: one record, both directions.
  line 6 2001:db8:1::5 0 2001:4860::8888 0 2 2000 3000 "$device" unknown 2001:db8:1::/48; echo
done | sort)
ns_expect_eq "each record billed under its own family's rules" "$(cut -f3- "$w/log" | sort)" "$expected"
ns_check "the records of both families and of neither counted" \
  grep -qF "records with addresses of both families:2 (read as IPv4) of neither family:2" "$w/debug"
ns_check "the local records counted" grep -qF " local:2 ip:8 " "$w/debug"

ns_done
