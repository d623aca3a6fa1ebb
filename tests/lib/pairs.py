#!/usr/bin/env python3
"""Traffic of many distinct host pairs with known bytes, and what the agents
must store for it, for the end-to-end tests of writers that die.

Pair i (0 <= i < 262140) is one conversation of its own:
  subscriber  10.K.X.Y with K = i % 4 and X.Y = 1 + i // 4, account 17 + K
  remote      198.51.100.(1 + i % 250)
  protocol    TCP when i is odd, else UDP
  direction   in (remote to subscriber) when i % 3 == 0, else out
  size        40 + (i * 131) % 1400 bytes (IPv4 total length, or octets)
It goes out as two equal frames (or NetFlow v5 flow records) back to back.
Both agents count every second IPv4 frame (flow record) that passes their
rules, so whichever of the two counts, each pair is one record of one frame
of that size, as long as nothing else is sent at the same time.

  pairs.py frames FIRST COUNT [SECONDS]
        a frame list for tests/fixtures/pcap/craft.py, the pairs spread over
        SECONDS of capture time (default 0)
  pairs.py send IFACE FIRST COUNT RATE CONTROL
  pairs.py netflow PORT FIRST COUNT RATE CONTROL
        sends pairs FIRST, FIRST+1, ... at RATE pairs a second (0: all at
        once) out of IFACE (AF_PACKET), or as datagrams of 15 pairs to
        127.0.0.1:PORT, until COUNT are sent or the file CONTROL/stop exists.
        While CONTROL/pause exists nothing is sent and CONTROL/paused exists.
        CONTROL/sent always holds the number of pairs sent whole.
  pairs.py lines RANGE...    the text-log columns protocol, subscriber,
                             remote, count, bytes in, bytes out of the pairs,
                             one line each, sorted
  pairs.py rows RANGE...     the same as the database's user rows: protnum,
                             ip, cin, cout, remote, vg_id
  pairs.py sums RANGE...     "IN OUT": the bytes in and out of the pairs
  pairs.py staff CREDIT      SQL that maps the four networks to their
                             accounts, each with CREDIT bytes
  pairs.py charges CREDIT RANGE...
                             "vg_id<TAB>c_limit" of the four accounts once
                             they are charged with the bytes in of the pairs
RANGE is FIRST:COUNT.
"""
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.environ.get("TOLLMARK_FIXTURES", os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, os.path.join(FIXTURES, "pcap"))
sys.path.insert(0, os.path.join(FIXTURES, "netflow"))
import craft  # noqa: E402
import nf5  # noqa: E402

ACCOUNTS = 4
FIRST_ACCOUNT = 17
FLOW_INPUT = 3


def pair(i):
    k, rest = i % ACCOUNTS, 1 + i // ACCOUNTS
    local = "10.%d.%d.%d" % (k, (rest >> 8) & 255, rest & 255)
    remote = "198.51.100.%d" % (1 + i % 250)
    proto = 6 if i % 2 else 17
    incoming = i % 3 == 0
    size = 40 + (i * 131) % 1400
    return local, remote, proto, incoming, size, FIRST_ACCOUNT + k


def frame_lines(i, when=0.0):
    local, remote, proto, incoming, size, _ = pair(i)
    name = "tcp" if proto == 6 else "udp"
    lport, rport = 1024 + i % 50000, 80 if proto == 6 else 53
    if incoming:
        line = "%.3f %s %s %s %d %d len=%d" % (when, remote, local, name, rport, lport, size)
    else:
        line = "%.3f %s %s %s %d %d len=%d" % (when, local, remote, name, lport, rport, size)
    return [line, line]


def flow_records(i):
    local, remote, proto, incoming, size, _ = pair(i)
    lport, rport = 1024 + i % 50000, 80 if proto == 6 else 53
    if incoming:
        r = nf5.record(remote, local, FLOW_INPUT, size, rport, lport, proto)
    else:
        r = nf5.record(local, remote, FLOW_INPUT, size, lport, rport, proto)
    return [r, r]


def ranges(args):
    for a in args:
        first, count = a.split(":")
        yield from range(int(first), int(first) + int(count))


class control:
    def __init__(self, path):
        self.path = path
        self.sent = 0
        self.note(0)

    def note(self, sent):
        self.sent = sent
        tmp = os.path.join(self.path, "sent.tmp")
        with open(tmp, "w") as f:
            f.write("%d\n" % sent)
        os.rename(tmp, os.path.join(self.path, "sent"))

    def stopping(self):
        """True to stop; waits while paused."""
        paused = os.path.join(self.path, "paused")
        while os.path.exists(os.path.join(self.path, "pause")):
            if not os.path.exists(paused):
                open(paused, "w").close()
            if os.path.exists(os.path.join(self.path, "stop")):
                break
            time.sleep(0.01)
        if os.path.exists(paused):
            os.unlink(paused)
        return os.path.exists(os.path.join(self.path, "stop"))


def paced(first, count, rate, per_step, ctl, send_one):
    """send_one(i) for pairs first.. in steps of per_step pairs at rate."""
    start = time.monotonic()
    i = first
    end = first + count
    while i < end:
        if rate > 0 and ctl.stopping():
            break
        step = range(i, min(end, i + per_step)) if rate > 0 else range(i, end)
        send_one(step)
        i = step[-1] + 1
        ctl.note(i - first)
        if rate > 0:
            due = start + (i - first) / rate
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            else:
                start -= pause  # a step that ran late does not rush the next


def send(iface, first, count, rate, path):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    rate = float(rate)

    def one(step):
        for i in step:
            for _, f in craft.parse(frame_lines(i)):
                s.send(f)

    paced(int(first), int(count), rate, max(1, int(rate / 50)), control(path), one)


def netflow(port, first, count, rate, path):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    seq = [0]

    def one(step):
        for at in range(0, len(step), 15):
            records = []
            for i in step[at:at + 15]:
                records += flow_records(i)
            s.sendto(nf5.datagram(seq[0], records), ("127.0.0.1", int(port)))
            seq[0] += len(records)

    paced(int(first), int(count), float(rate), 15, control(path), one)


def frames(first, count, seconds="0"):
    first, count, seconds = int(first), int(count), float(seconds)
    for n in range(count):
        when = seconds * n / count if count else 0.0
        print("\n".join(frame_lines(first + n, when)))


def truth(args):
    for i in ranges(args):
        yield i, pair(i)


def lines(*args):
    out = []
    for _, (local, remote, proto, incoming, size, _) in truth(args):
        out.append("%d\t%s\t%s\t1\t%d\t%d" % (proto, local, remote, size if incoming else 0,
                                              0 if incoming else size))
    if out:
        print("\n".join(sorted(out)))


def rows(*args):
    out = []
    for _, (local, remote, proto, incoming, size, account) in truth(args):
        out.append("%d\t%s\t%d\t%d\t%s\t%d" % (proto, local, size if incoming else 0,
                                               0 if incoming else size, remote, account))
    if out:
        print("\n".join(sorted(out)))


def sums(*args):
    cin = cout = 0
    for _, (_, _, _, incoming, size, _) in truth(args):
        if incoming:
            cin += size
        else:
            cout += size
    print(cin, cout)


def staff(credit):
    nets = ", ".join("('10.%d.0.0/16', %d)" % (k, FIRST_ACCOUNT + k) for k in range(ACCOUNTS))
    accounts = ", ".join("(%d, %d)" % (FIRST_ACCOUNT + k, int(credit)) for k in range(ACCOUNTS))
    print("insert into staff values %s; insert into vgroups (vg_id, c_limit) values %s;" % (nets, accounts))


def charges(credit, *args):
    left = {FIRST_ACCOUNT + k: int(credit) for k in range(ACCOUNTS)}
    for _, (_, _, _, incoming, size, account) in truth(args):
        if incoming:
            left[account] -= size
    print("\n".join("%d\t%d" % (a, left[a]) for a in sorted(left)))


if __name__ == "__main__":
    cmd, rest = sys.argv[1], sys.argv[2:]
    {"frames": frames, "send": send, "netflow": netflow, "lines": lines, "rows": rows,
     "sums": sums, "staff": staff, "charges": charges}[cmd](*rest)
