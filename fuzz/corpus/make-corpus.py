#!/usr/bin/env python3
"""Rewrites the seed corpora that are cut from the project's own fixtures:

    capture_frame/      the frames of packaging/examples/sample.pcap and of
                        the frame lists in tests/fixtures/pcap (the long
                        ones of lengths.frames cut, too), the IPv6
                        frames that tests/fixtures/pcap/mixed6.py builds with
                        scapy (run by /usr/bin/python3, which has it), plus a
                        few frames for the rules the fuzz target configures
    netflow_datagram/   NetFlow v5 datagrams built with tests/fixtures/netflow/nf5.py
                        and, when softflowd is installed, the first datagrams
                        it exports for nf5.py's capture file (over 127.0.0.1;
                        their clock fields change with each rewrite)
    netflow_sflow/      the sFlow v5 datagrams pmacctd's sfprobe exports for
                        nf5.py's capture file (IPv4 and IPv6) at rates 1
                        and 4, when pmacctd is installed, and crafted ones:
                        VLAN tags, bare IP headers, sampled IPv4 and IPv6
                        records, counter and enterprise samples, an IPv6
                        agent, lengths and counts that lie
    netflow_templates/  the NetFlow v9 and IPFIX datagrams softflowd sent for
                        the unit tests (tests/fixtures/netflow/softflowd-*.hex),
                        the first v9 and IPFIX datagrams pmacctd's nfprobe
                        exports sampled 1 in 4 (when pmacctd is installed),
                        and crafted ones: variable-length and enterprise
                        fields, withdrawals, options, 64-bit counters, both
                        address families in one template, each form of
                        sampling an options record announces (Cisco's
                        n-out-of-N among them), a v5 header's interval
    read_config/        the example configurations and those of the tests
    compressor_params/  the compactor's view of the same files, and its cuts

Each of these directories is emptied and written again; the other corpora
(pid_line, server_address, spool, staff_net) are kept by hand. Run from anywhere:

    python3 fuzz/corpus/make-corpus.py
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

CORPUS = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(CORPUS))
FIXTURES = os.path.join(SOURCE, "tests", "fixtures")
sys.dont_write_bytecode = True  # no cache files beside the fixtures
sys.path[:0] = [os.path.join(FIXTURES, "pcap"), os.path.join(FIXTURES, "netflow")]
import craft  # noqa: E402
import nf5  # noqa: E402

# A fixed clock in the header of nf5.py's datagrams: a rewrite leaves them as they are.
nf5.time.time = lambda: 1709294400


def fresh(name):
    path = os.path.join(CORPUS, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def write_all(directory, items):
    """items: (name, bytes); identical contents are kept once."""
    seen = set()
    for name, data in items:
        if data in seen:
            continue
        seen.add(data)
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def pcap_frames(path):
    with open(path, "rb") as f:
        data = f.read()
    offset = 24
    while offset + 16 <= len(data):
        caplen = struct.unpack("<I", data[offset + 8:offset + 12])[0]
        yield data[offset + 16:offset + 16 + caplen]
        offset += 16 + caplen


def listed_frames(lines):
    return [frame for _, frame in craft.parse(lines)]


# Frames for the rules of fuzz_capture_frame's configuration: ignored and
# kept networks, the masquerading address, the watched hosts, IP options,
# other protocols and frames cut inside each header.
RULE_FRAMES = """
0 10.9.1.1 8.8.8.8 tcp 1 2 len=100
0 10.9.9.9 8.8.8.8 udp 1 2 len=100
0 10.0.0.3 8.8.8.8 tcp 1024 80 len=60
0 8.8.8.8 10.0.0.3 tcp 80 1024 len=60
0 10.0.0.1 10.0.0.2 udp 1 2
0 10.0.0.1 200.0.0.1 icmp 8 0 len=84 ihl=7
0 200.0.0.1 10.0.0.2 47 len=64
0 10.0.0.5 200.0.0.1 udp 53 53 cut=34
0 10.0.0.5 200.0.0.1 udp 53 53 cut=36
0 10.0.0.5 200.0.0.1 icmp 3 1 cut=35
0 10.0.0.5 200.0.0.1 tcp 1 2 ihl=15 len=65535
""".splitlines()


def capture_frame():
    out = fresh("capture_frame")
    items = [("sample-%02d" % i, f) for i, f in
             enumerate(pcap_frames(os.path.join(SOURCE, "packaging", "examples", "sample.pcap")))]
    for name in ("basic", "live", "lengths"):
        with open(os.path.join(FIXTURES, "pcap", name + ".frames")) as f:
            items += [("%s-%02d" % (name, i), fr) for i, fr in enumerate(listed_frames(f))]
    # The fuzz target reads a frame's length on the wire from its last two
    # bytes: the long frames of lengths.frames cut by a snapshot of 128, as
    # their length field of 0 meets them.
    with open(os.path.join(FIXTURES, "pcap", "lengths.frames")) as f:
        items += [("lengths-cut-%02d" % i, fr[:126] + struct.pack("!H", len(fr)))
                  for i, fr in enumerate(listed_frames(f)) if len(fr) > 128]
    items += [("rules-%02d" % i, f) for i, f in enumerate(listed_frames(RULE_FRAMES))]
    # An 802.1Q frame: another type field, never decoded.
    items.append(("vlan", bytes(12) + b"\x81\x00\x00\x05\x08\x00" + bytes(42)))
    with tempfile.TemporaryDirectory() as tmp:
        mixed = os.path.join(tmp, "mixed.pcap")
        subprocess.run(["/usr/bin/python3", os.path.join(FIXTURES, "pcap", "mixed6.py"), "pcap", mixed], check=True)
        items += [("ipv6-%02d" % i, f) for i, f in enumerate(pcap_frames(mixed)) if f[12:14] == b"\x86\xdd"]
    # A chain of extension headers longer than the decoder walks, and one
    # that the capture cuts inside its second header.
    ipv6_header = bytes(12) + b"\x86\xdd" + b"\x60\x00\x00\x00\x00\x60\x3c\x40" + bytes(32)
    items.append(("ipv6-long-chain", ipv6_header + b"\x3c\x00" + bytes(6) * 1 + (b"\x3c" + bytes(7)) * 9))
    items.append(("ipv6-cut-chain", ipv6_header[:20] + b"\x00" + ipv6_header[21:] + b"\x3c\x00" + bytes(6) + b"\x06"))
    write_all(out, items)


def softflowd_datagrams(limit):
    """The first datagrams softflowd exports for nf5.py's capture file."""
    if shutil.which("softflowd") is None:
        print("softflowd missing: its datagrams are left out", file=sys.stderr)
        return []
    with tempfile.TemporaryDirectory() as work:
        replay = os.path.join(work, "replay.pcap")
        nf5.pcap(replay)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(5)
        port = sock.getsockname()[1]
        subprocess.run(["softflowd", "-r", replay, "-n", "127.0.0.1:%d" % port, "-v", "5",
                        "-c", "none", "-d", "-p", os.path.join(work, "softflowd.pid")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, check=True)
        got = []
        try:
            while len(got) < limit:
                got.append(sock.recv(65535))
        except socket.timeout:
            pass
        return got


def netflow_datagram():
    out = fresh("netflow_datagram")
    r = nf5.record
    # The fuzz target serves every address, ignores 128.0.0.0/1 but keeps
    # 192.0.0.0/2, takes a /24 as local and watches 10.0.0.1 and 10.0.0.2.
    pair = [r("10.0.0.5", "8.8.8.8", 3, 1500, 40000, 443, 6), r("8.8.8.8", "10.0.0.5", 3, 900, 443, 40000, 6)]
    rules = [r("10.0.0.1", "10.0.0.9", 1, 10, 1, 2, 17), r("130.0.0.1", "10.1.0.1", 1, 20, 1, 2, 17),
             r("200.0.0.1", "10.1.0.1", 1, 30, 1, 2, 17), r("10.0.0.1", "20.0.0.2", 2, 40, 8, 0, 1),
             r("10.0.0.2", "20.0.0.2", 2, 50, 0, 0, 47), r("10.2.0.1", "10.2.0.1", 2, 60, 1, 1, 6)]
    many = [r("10.3.%d.%d" % (i // 7, i % 7 + 1), "198.51.100.%d" % (i % 5), i % 4, 100 * i, 1000 + i, 80,
              (6, 17, 1)[i % 3]) for i in range(30)]
    items = [
        ("pair", nf5.datagram(1, pair)),
        ("rules", nf5.datagram(3, rules)),
        ("thirty", nf5.datagram(9, many)),
        ("count-over-buffer", nf5.datagram(39, many, count=31)),
        ("count-huge", nf5.datagram(70, pair, count=65535)),
        ("count-zero", nf5.datagram(72, pair, count=0)),
        ("record-cut", nf5.datagram(74, pair)[:24 + 48 + 20]),
        ("header-cut", nf5.datagram(76, pair)[:10]),
        ("version-9", nf5.datagram(78, pair, version=9)),
        ("version-1", nf5.datagram(80, [], version=1)),
        ("empty", b""),
    ]
    items += [("softflowd-%02d" % i, d) for i, d in enumerate(softflowd_datagrams(4))]
    write_all(out, items)


def netflow_templates():
    out = fresh("netflow_templates")
    items = []
    for name in sorted(os.listdir(os.path.join(FIXTURES, "netflow"))):
        if name.startswith("softflowd-") and name.endswith(".hex") and "v5" not in name:
            with open(os.path.join(FIXTURES, "netflow", name)) as f:
                for i, line in enumerate(f):
                    items.append(("%s-%02d" % (name[:-4], i), bytes.fromhex(line.strip())))

    def fields(template_fields):
        b = b""
        for field in template_fields:
            t, n = field[0], field[1]
            if len(field) > 2:
                b += struct.pack("!HHI", t | 0x8000, n, field[2])
            else:
                b += struct.pack("!HH", t, n)
        return b

    def message(version, sets, seq=0, domain=0):
        body = b"".join(struct.pack("!HH", i, len(d) + 4) + d for i, d in sets)
        if version == 9:
            return struct.pack("!HHIIII", 9, len(sets), 1000, 1709294400, seq, domain) + body
        return struct.pack("!HHIII", 10, 16 + len(body), 1709294400, seq, domain) + body

    v4 = socket.inet_aton
    plain = [(8, 4), (12, 4), (7, 2), (11, 2), (4, 1), (10, 2), (1, 8), (2, 4)]
    record = v4("10.0.0.5") + v4("8.8.8.8") + struct.pack("!HHBHQI", 40000, 443, 6, 3, 6000000000, 5)
    varying = [(8, 4), (82, 65535), (12, 4), (1, 4), (1, 4, 29305)]
    var_record = v4("10.0.0.5") + b"\x04eth0" + v4("8.8.8.8") + struct.pack("!II", 1500, 7)
    long_record = v4("10.0.0.6") + b"\xff\x01\x2c" + b"y" * 300 + v4("8.8.8.8") + struct.pack("!II", 900, 7)
    for version, tset, oset in ((9, 0, 1), (10, 2, 3)):
        tmpl = struct.pack("!HH", 256, len(plain)) + fields(plain)
        items.append(("v%d-template-data" % version, message(version, [(tset, tmpl), (256, record * 3)])))
        items.append(("v%d-data-only" % version, message(version, [(256, record)], seq=4)))
        if version == 9:
            opts = struct.pack("!HHH", 257, 4, 8) + fields([(2, 4), (34, 4), (35, 1)])
        else:
            opts = struct.pack("!HHH", 257, 3, 1) + fields([(143, 4), (305, 4), (306, 4)])
        items.append(("v%d-options" % version, message(version, [(oset, opts), (257, b"\0\0\0\1" + b"\0\0\0\x64\x01\0\0\0" + b"\0\0\0")])))
        # A set that breaks (options lengths not of whole fields; options
        # without a scope) before a data set the walk must not reach.
        if version == 9:
            broken = struct.pack("!HHH", 258, 3, 4) + b"\0" * 8
        else:
            broken = struct.pack("!HHH", 258, 1, 0) + fields([(305, 4)])
        items.append(("v%d-broken-set" % version, message(version, [(tset, tmpl), (oset, broken), (256, record)])))
    # Both families' address fields in one template (as Cisco's MPLS
    # templates have): records of IPv4, of IPv6, of both and of neither.
    dual = [(8, 4), (12, 4), (27, 16), (28, 16), (4, 1), (10, 2), (1, 4)]
    six = socket.inet_pton

    def dual_record(src4, dst4, src6, dst6):
        return (v4(src4) + v4(dst4) + six(socket.AF_INET6, src6) + six(socket.AF_INET6, dst6) +
                struct.pack("!BHI", 6, 3, 1500))
    dual_records = (dual_record("10.0.0.5", "8.8.8.8", "::", "::") +
                    dual_record("0.0.0.0", "0.0.0.0", "2001:db8:1::5", "2001:4860::8888") +
                    dual_record("10.0.0.5", "8.8.8.8", "2001:db8:1::5", "2001:4860::8888") +
                    dual_record("0.0.0.0", "0.0.0.0", "::", "::"))
    for version, tset in ((9, 0), (10, 2)):
        dt = struct.pack("!HH", 260, len(dual)) + fields(dual)
        items.append(("v%d-both-families" % version, message(version, [(tset, dt), (260, dual_records)])))
    vt = struct.pack("!HH", 300, len(varying)) + fields(varying)
    items.append(("ipfix-variable", message(10, [(2, vt), (300, var_record + long_record)])))
    items.append(("ipfix-withdraw", message(10, [(2, struct.pack("!HH", 256, len(plain)) + fields(plain)),
                                                (2, struct.pack("!HH", 256, 0)), (256, record),
                                                (2, struct.pack("!HH", 2, 0)), (3, struct.pack("!HH", 3, 0))])))
    # More templates in one message than an exporter's share of the store.
    flood = b"".join(struct.pack("!HH", 256 + i, len(plain)) + fields(plain) for i in range(600))
    items.append(("ipfix-template-flood", message(10, [(2, flood), (256, record)])))
    # The sampling an options record announces, in each of its forms, for
    # the flow records after it that name their sampler by selectorId (302)
    # or FLOW_SAMPLER_ID (48), or carry their own samplingInterval (34).
    by_selector = plain + [(302, 4)]
    by_sampler = plain + [(48, 1)]
    own_interval = plain + [(48, 1), (34, 4)]
    sampled = lambda sampler, size: record + struct.pack("!I" if size == 4 else "!B", sampler)
    u = lambda fmt, *v: struct.pack("!" + fmt, *v)
    sampling_forms = [
        # Cisco's random n-out-of-N: size 1 of population 256 beside a
        # packet interval of 1; its records are scaled by 256.
        ("cisco-n-of-256", [(302, 4), (304, 2), (305, 4), (309, 4), (310, 4)], u("IHIII", 1, 3, 1, 1, 256)),
        ("packet-interval-space", [(302, 4), (305, 4), (306, 4)], u("III", 1, 1, 9)),
        ("probability", [(302, 4), (304, 2), (311, 8)], u("IHd", 1, 5, 0.125)),
        ("probability-zero", [(302, 4), (304, 2), (311, 8)], u("IHd", 1, 4, 0.0)),
        ("population-without-size", [(302, 4), (304, 2), (310, 4)], u("IHI", 1, 3, 256)),
        ("sampling-interval", [(302, 4), (34, 4)], u("II", 1, 100)),
    ]
    for name, option_fields, values in sampling_forms:
        opts = struct.pack("!HHH", 257, len(option_fields) + 1, 1) + fields([(144, 4)] + option_fields)
        items.append(("ipfix-sampling-%s" % name, message(10, [
            (2, struct.pack("!HH", 256, len(by_selector)) + fields(by_selector)), (3, opts),
            (257, u("I", 0) + values), (256, sampled(1, 4) + sampled(2, 4))])))
    # v9 as pmacctd announces it (sampler id, mode, random interval), two
    # samplers, and a record with an interval of its own that wins.
    v9_opts = struct.pack("!HHH", 257, 4, 12) + fields([(1, 4), (48, 1), (49, 1), (50, 4)])
    items.append(("v9-sampling-two-samplers", message(9, [
        (0, struct.pack("!HH", 256, len(by_sampler)) + fields(by_sampler) +
         struct.pack("!HH", 258, len(own_interval)) + fields(own_interval)),
        (1, v9_opts), (257, u("IBBI", 0, 1, 2, 4) + u("IBBI", 0, 2, 2, 100) + b"\0\0"),
        (256, sampled(1, 1) + sampled(2, 1) + sampled(3, 1)), (258, sampled(1, 1) + u("I", 1000))], domain=7)))
    items += [("nfprobe-v%d-sampled-%02d" % (v, i), d) for v in (9, 10) for i, d in enumerate(nfprobe_datagrams(v, 2))]
    # v5 with the sampling field of its header: mode 1, interval 4.
    items.append(("v5-sampled", nf5.datagram(2, [nf5.record("10.0.0.5", "8.8.8.8", 3, 1500, 40000, 443, 6)],
                                             sampling=0x4004)))
    items.append(("v5-pair", nf5.datagram(1, [nf5.record("10.0.0.5", "8.8.8.8", 3, 1500, 40000, 443, 6)])))
    items.append(("empty", b""))
    write_all(out, items)


def read(*parts):
    with open(os.path.join(SOURCE, *parts), "rb") as f:
        return f.read()


# The configuration of the end-to-end tests of tolleth's flush, and of tollflow.
TOLLETH_TEST = b"""logfile /tmp/work/traffic.log
dumpfile /var/tmp/tolleth.dump
debugfile /tmp/work/debug.log
debug 132
headers eth 14 1
device eth0
segment 10.0.0.0 255.0.0.0
writemode file
flush 10
fdelay 5
errdelay 3
"""
TOLLFLOW_TEST = b"""logfile /tmp/work/log
dumpfile /tmp/work/dump
debugfile /tmp/work/debug
debug 256
flush 300
fdelay 60
dport 7330
segment 10.1.0.0 255.255.0.0
writemode mysql
serveraddress localhost
mysqluser tollmark
mysqlpassword tollmark
mysqldatabase tollmark
"""
# Every keyword once, in the other spellings the reader takes.
EVERY_KEYWORD = b"""LOGFILE=/var/log/t.log
DumpFile = /var/lib/t.dump   # comment after the value
debugfile\t/var/log/d.log
debug 0x10
disable 2
disable 12
headers eth 14 1
headers ppp 4 9
device eth0
notdev eth1
iflimit eth2
line eth0 uplink
line eth1
segment 10.0.0.0 255.0.0.0
segment 192.168.0.0 255.255.0.0
ignorenet 10.255.0.0 255.255.0.0
dontignore 10.255.1.0 255.255.255.0
exclude-name-lookup 10.0.0.0 255.0.0.0
dynamicnet 10.254.0.0 255.255.0.0
dynamicip /var/lib/tollmark/dynamic/
ignoremask 255.255.255.0
hostlimit 10.0.0.1
hostlimit 0x0a.0.0.02
serverextip 192.0.2.1
writemode database
serveraddress localhost
mysqluser u
mysqlpassword
mysqldatabase tollmark
actuality 744
minter 100
flush 99999999999
fdelay -5
errdelay 3
duser nobody
dgroup nogroup
dport 7223
"""
REJECTED = [
    ("unknown-keyword", b"logfile /l\ndumpfile /d\nheaders eth 14 1\nsegmnet 10.0.0.0 255.0.0.0\n"),
    ("prefix-network", b"logfile /l\ndumpfile /d\nheaders eth 14 1\nsegment 10.0.0.0/8\n"),
    ("short-hostlimit", b"logfile /l\ndumpfile /d\nheaders eth 14 1\nhostlimit 10.0\n"),
    ("disable-13", b"logfile /l\ndumpfile /d\nheaders eth 14 1\ndisable 13\n"),
    ("no-headers", b"logfile /l\ndumpfile /d\ndport 7223\n"),
    ("long-line", b"logfile /" + b"x" * 1100 + b"\ndumpfile /d\nheaders eth 14 1\n"),
    ("nul-byte", b"logfile /l\x00ignored\ndumpfile /d\r\nheaders eth 14 1\n"),
]


# The IPv6 forms of the network keywords and ignoremask6.
IPV6_NETWORKS = (b"logfile /var/log/traffic\ndumpfile /var/tmp/traffic.dump\nheaders eth 14 1\n"
                 b"segment 10.0.0.0 255.0.0.0\nsegment 2001:db8:1::/48\nignoremask6 64\n"
                 b"ignorenet 2001:db8:ffff::/48\ndontignore 2001:db8:ffff:1::/64\ndynamicnet ::ffff:10.0.0.0/104\n")


# The exporter list's forms.
EXPORTERS = (b"logfile /var/log/traffic\ndumpfile /var/tmp/traffic.dump\nheaders eth 14 1\n"
             b"exporter 192.0.2.1\nexporter 198.51.100.0/24\nexporter 2001:db8::1\nexporter 2001:db8:1::/48\n"
             b"exporter ::ffff:203.0.113.7\nexporter 0.0.0.0/0\n")

# An SQLite billing file, with the server's keywords left over and a driver
# that is not one.
SQLITE = (b"logfile /var/log/traffic\ndumpfile /var/tmp/traffic.dump\nheaders eth 14 1\n"
          b"serveraddress localhost\nmysqluser tollmark\ndbdriver SQLite3\nmysqldatabase billing.db\n"
          b"dbdriver=mysql\ndbdriver sqlite3\n")
SQLITE_PARAMS = (b"dbdriver=sqlite3\nmysqldatabase=/var/lib/tollmark/billing.db\ndbdriver=mysql\n"
                 b"dbdriver =sqlite\nactuality=24\nminter=100\n")

def read_config():
    out = fresh("read_config")
    items = [
        ("billing.conf.example", read("packaging", "billing.conf.example")),
        ("sample.conf", read("packaging", "examples", "sample.conf")),
        ("compressor-fixture", read("tests", "fixtures", "compressor", "billing.conf")),
        ("tolleth-test", TOLLETH_TEST),
        ("tollflow-test", TOLLFLOW_TEST),
        ("every-keyword", EVERY_KEYWORD),
        ("ipv6-networks", IPV6_NETWORKS),
        ("exporters", EXPORTERS),
        ("sqlite", SQLITE),
    ]
    items += REJECTED
    write_all(out, items)


def compressor_params():
    out = fresh("compressor_params")
    settings = b"serveraddress=localhost\nmysqluser=c\nmysqlpassword=p\nmysqldatabase=tollmark\n"
    items = [
        ("billing.conf.example", read("packaging", "billing.conf.example")),
        ("fixture", read("tests", "fixtures", "compressor", "billing.conf")),
        ("settings", settings + b"actuality=24\nminter=100\n"),
        ("first-wins", settings + b"actuality=1\nactuality=2\nminter=1\nminter=2\n"),
        ("not-numbers", settings + b"actuality=-1\nminter=0x10\n"),
        ("minter-zero", settings + b"actuality=0\nminter=0\n"),
        ("missing", b"serveraddress=localhost\n#actuality=24\n  # not a comment\n"),
        ("long-name-value", b"n" * 60 + b"=" + b"v" * 60 + b"\n" + settings),
        ("long-line", b"serveraddress=" + b"h" * 200 + b"=x\nminter=5\n"),
        ("over-hundred", b"".join(b"k%d=%d\n" % (i, i) for i in range(105)) + b"minter=7\n"),
        ("sqlite", SQLITE_PARAMS),
    ]
    write_all(out, items)


def pmacctd_datagrams(plugin, limit):
    """The first datagrams pmacctd exports for nf5.py's capture through the
    plugin configuration PLUGIN (its lines, "%(port)d" the receiver's port)."""
    if shutil.which("pmacctd") is None:
        print("pmacctd missing: its datagrams are left out", file=sys.stderr)
        return []
    with tempfile.TemporaryDirectory() as work:
        replay = os.path.join(work, "replay.pcap")
        nf5.pcap(replay, "ipv6")
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(5)
        port = sock.getsockname()[1]
        conf = os.path.join(work, "pmacctd.conf")
        with open(conf, "w") as f:
            f.write("daemonize: false\npcap_savefile: %s\n" % replay + plugin % {"port": port})
        subprocess.run(["pmacctd", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60, check=True)
        got = []
        try:
            while len(got) < limit:
                got.append(sock.recv(65535))
        except socket.timeout:
            pass
        return got


def sfprobe_datagrams(rate, limit):
    """The first datagrams pmacctd's sfprobe exports for nf5.py's capture."""
    return pmacctd_datagrams("plugins: sfprobe\nsfprobe_receiver: 127.0.0.1:%%(port)d\nsampling_rate: %d\n" % rate,
                             limit)


def nfprobe_datagrams(version, limit):
    """The first datagrams pmacctd's nfprobe exports for nf5.py's capture as
    v9 or IPFIX sampled 1 in 4: an options record of the sampler (id, mode,
    random interval), then flow records that name it."""
    return pmacctd_datagrams("plugins: nfprobe\nnfprobe_receiver: 127.0.0.1:%%(port)d\nnfprobe_version: %d\n"
                             "sampling_rate: 4\n" % version, limit)


def sflow_crafted():
    """A few sFlow datagrams of the formats pmacctd does not send."""
    w = lambda *v: struct.pack("!%dI" % len(v), *v)
    rec = lambda fmt, data: w(fmt, len(data)) + data
    pad = lambda b: b + bytes(-len(b) % 4)
    ip4 = bytes.fromhex("45000028123440004006000a0a000001080808089c400050") + bytes(16)
    eth = bytes.fromhex("020000000002020000000001") + b"\x08\x00" + ip4
    tagged = eth[:12] + bytes.fromhex("88a8000a81000064") + eth[12:]
    ip6 = (bytes.fromhex("6000000000081140") + socket.inet_pton(socket.AF_INET6, "2001:db8::1") +
           socket.inet_pton(socket.AF_INET6, "2001:db8:ff::2") + bytes.fromhex("14e9003500080000"))
    raw = lambda proto, pkt: rec(1, pad(w(proto, len(pkt) + 4, 4, len(pkt)) + pkt))
    s4 = rec(3, w(576, 17) + socket.inet_aton("10.0.0.2") + socket.inet_aton("9.9.9.9") + w(123, 123, 0, 0))
    s6 = rec(4, w(1280, 6) + socket.inet_pton(socket.AF_INET6, "2001:db8::5") +
             socket.inet_pton(socket.AF_INET6, "2001:db8:ff::9") + w(443, 50000, 0, 0))
    flow = lambda seq, records: rec(1, w(seq, 3, 4, 4, 0, 7, 9, len(records)) + b"".join(records))
    expanded = lambda seq, records: rec(3, w(seq, 0, 3, 4, 4, 0, 0, 7, 0, 9, len(records)) + b"".join(records))
    counters = rec(2, w(7, 3, 1) + rec(1, bytes(88)))
    head4 = lambda seq, n: w(5, 1) + socket.inet_aton("192.0.2.10") + w(0, seq, 1000, n)
    head6 = lambda seq, n: w(5, 2) + socket.inet_pton(socket.AF_INET6, "2001:db8::77") + w(1, seq, 1000, n)
    return [
        ("tagged", head4(1, 1) + flow(1, [raw(1, tagged)])),
        ("bare-ip", head4(2, 2) + flow(2, [raw(11, ip4)]) + expanded(3, [raw(12, ip6)])),
        ("sampled-ip", head4(3, 2) + flow(4, [s4]) + expanded(5, [rec(1001, bytes(16)), s6])),
        ("counters-enterprise", head6(1, 3) + counters + rec(4413 << 12 | 1, bytes(20)) + flow(6, [raw(1, eth)])),
        ("header-too-long", head4(4, 1) + flow(7, [rec(1, w(1, 400, 4, 400) + eth)])),
        ("samples-lie", head4(5, 1000) + flow(8, [raw(1, eth)])),
        ("records-lie", head4(6, 1) + rec(1, w(9, 3, 4, 4, 0, 7, 9, 0x7FFFFFFF) + raw(1, eth))),
    ]


def netflow_sflow():
    out = fresh("netflow_sflow")
    items = sflow_crafted()
    for rate in (1, 4):
        items += [("sfprobe-rate%d-%02d" % (rate, i), d) for i, d in enumerate(sfprobe_datagrams(rate, 3))]
    write_all(out, items)


if __name__ == "__main__":
    capture_frame()
    netflow_datagram()
    netflow_sflow()
    netflow_templates()
    read_config()
    compressor_params()
