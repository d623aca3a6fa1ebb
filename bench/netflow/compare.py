#!/usr/bin/env python3
"""tollflow against the floor, nfcapd (nfdump) and nfacctd (pmacct) on one stream;
against the floor and sfacctd (pmacct) on an sFlow stream.

For each collector and each rate of a ladder, a fresh collector listens on
127.0.0.1 inside namespaces of its own; nf5_gen sends NetFlow v5 datagrams of
30 records (one packet each, valid sequence numbers) at that rate; then the
records and bytes the collector accounted are compared with what was sent.
The highest rate without a lost record is the loss-free rate. One core each:
every collector is pinned to one CPU, each generator to another.

The collectors run as children of this script, which is the first process of
a PID namespace: they stay in the foreground and their CPU time is what the
kernel accounts for them and every child they reaped, from just before the
stream starts to their exit. For tollflow that covers its writer children and
the final flush that writes every record; it runs with alternation off, so
the bytes of its text log must equal the generator's: a run where they do not
is reported as wrong, whatever its speed.

  bench/netflow/compare.py BUILD_DIR [--base [NAME=]OTHER_BUILD_DIR]... [--seconds S]
        [--rates R1,R2,...] [--senders N] [--repeat N] [--at RATE]
        [--pairs N] [--growth] [--flush S] [--nfcapd-buffers MiB,...] [--version 5|9|10|sflow]
        [--listed N] [--only floor,tollflow,tollflow-base,tollflow-listed,nfcapd,nfacctd,sfacctd]

The floor is nf5_floor, a bare recvmmsg loop that only counts records; with
--base another tollflow (an older build) runs in the same ladder, as
tollflow-NAME, so that before and after are measured side by side. nfcapd runs once per buffer size
named. For every collector the summary gives the median loss-free rate over
the repeats with its range, and at the rate --at the CPU per record with its
range and its ratio to the floor's, taken repeat by repeat.

--growth makes every run one of a table filling from empty: each generator
sends its own share of the --pairs host pairs, every record a pair not sent
before, and the run lasts as long as that takes at its rate (--seconds is
not used), so the loss-free rate is the one the collector keeps while its
table and the table's index grow to --pairs records. tollflow runs with
maxrecords 0 in every run, so that no early write comes inside the ladder.

--listed N runs the first build's tollflow once more, as tollflow-listed, with
an exporter list of N entries whose last one is the generators' 127.0.0.1, so
that the cost of the exporter check shows beside the run without a list.

--version 9 or 10 sends v9 or IPFIX datagrams of the same flows in softflowd's
record layout instead of v5 ones. --version sflow sends sFlow v5 datagrams of
10 flow samples (a raw Ethernet header of the same flows each, sampling rate
1) to tollflow's NetFlow port: a record is then a sample, the floor counts
the samples the headers announce, and the peer is sfacctd (nfcapd and
nfacctd do not read sFlow).

Run as root. Traffic stays on the loopback of the namespaces it creates.
"""
import argparse
import glob
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PORT = 9995
HZ = os.sysconf("SC_CLK_TCK")


def own_cpu(pid):
    """CPU seconds of pid so far, with the children it has reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(x) for x in fields[11:15]) / HZ
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return 0.0


def tree_cpu(pid):
    """CPU seconds of pid and its live descendants, plus reaped children."""
    total = 0.0
    pids = [pid]
    seen = set()
    while pids:
        p = pids.pop()
        if p in seen:
            continue
        seen.add(p)
        total += own_cpu(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                pids.extend(int(c) for c in f.read().split())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def wait_for(predicate, limit=10.0):
    end = time.time() + limit
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def port_bound():
    """A socket of either family on the port: tollflow's takes both on IPv6."""
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            if any(f":{PORT:04X} " in line for line in f):
                return True
    return False


def settle(pid):
    """Waits (bounded) until the collector stops using CPU: the stream is drained."""
    last = tree_cpu(pid)
    quiet = 0
    for _ in range(200):
        time.sleep(0.1)
        cur = tree_cpu(pid)
        quiet = quiet + 1 if cur - last < 0.002 else 0
        last = cur
        if quiet >= 5:
            break
    return last


class Collector:
    """A collector started as a child; stop() returns its whole CPU time."""

    def launch(self, argv, cpu, **kw):
        self.proc = subprocess.Popen(["taskset", "-c", str(cpu), *argv], stdin=subprocess.DEVNULL, **kw)
        if not wait_for(port_bound):
            sys.exit(f"{self.name} did not bind port {PORT}")
        return self.proc.pid

    def finish(self, sig, limit=60):
        self.proc.send_signal(sig)
        end = time.time() + limit
        while time.time() < end:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid == self.proc.pid:
                self.proc.returncode = status
                return usage.ru_utime + usage.ru_stime
            time.sleep(0.05)
        self.proc.kill()
        _, _, usage = os.wait4(self.proc.pid, 0)
        return usage.ru_utime + usage.ru_stime


class Floor(Collector):
    name = "floor"

    def __init__(self, args, work):
        self.bin = os.path.join(args.build, "bin", "nf5_floor")

    def start(self, cpu):
        return self.launch([self.bin, str(PORT)], cpu, stdout=subprocess.PIPE, text=True)

    def stop(self):
        cpu = self.finish(signal.SIGTERM)
        m = re.search(r"records (\d+)", self.proc.stdout.read())
        return cpu, int(m.group(1)) if m else 0, None


class Tollflow(Collector):
    def __init__(self, args, work, build=None, name="tollflow", extra=()):
        self.name = name
        self.bin = os.path.join(build or args.build, "bin", "tollflow")
        self.work = work
        self.flush = args.flush
        self.extra = "".join(line + "\n" for line in extra)

    def start(self, cpu):
        conf = os.path.join(self.work, "billing.conf")
        self.log = os.path.join(self.work, "log")
        with open(conf, "w") as f:
            f.write(f"logfile {self.log}\ndumpfile {self.work}/dump\n"
                    f"debugfile {self.work}/debug\ndebug 256\nwritemode file\nalternation off\n"
                    f"segment 10.0.0.0 255.0.0.0\ndport {PORT}\nflush {self.flush}\nfdelay {self.flush}\n"
                    "maxrecords 0\n"
                    + self.extra)
        return self.launch([self.bin, "-c", conf], cpu)

    def stop(self):
        cpu = self.finish(signal.SIGTERM)
        records = octets = 0
        if os.path.exists(self.log):
            for line in open(self.log):
                # last time, written at, proto, local, port, remote, port,
                # packets, bytes in, bytes out, ...
                f = line.split("\t")
                records += int(f[7])
                octets += int(f[8]) + int(f[9])
        return cpu, records, octets


class Nfcapd(Collector):
    def __init__(self, args, work, mib):
        self.work = work
        self.mib = mib
        self.name = f"nfcapd-{mib}M"

    def start(self, cpu):
        self.dir = os.path.join(self.work, "nfcapd")
        os.makedirs(self.dir, exist_ok=True)
        return self.launch(["nfcapd", "-w", self.dir, "-b", "127.0.0.1", "-p", str(PORT),
                            "-B", str(self.mib * 1024 * 1024), "-t", "3600"], cpu,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        cpu = self.finish(signal.SIGTERM)
        records = octets = 0
        for path in glob.glob(os.path.join(self.dir, "nfcapd.*")):
            out = subprocess.run(["nfdump", "-r", path, "-I"], capture_output=True, text=True).stdout
            m = re.search(r"^Packets:\s+(\d+)", out, re.M)
            b = re.search(r"^Bytes:\s+(\d+)", out, re.M)
            if m:
                records += int(m.group(1))
            if b:
                octets += int(b.group(1))
        return cpu, records, octets


class Nfacctd(Collector):
    """pmacct's NetFlow collector, or (as sfacctd) its sFlow one: the same
    daemon under the other name, its keys of the same names."""
    name = "nfacctd"

    def __init__(self, args, work):
        self.work = work

    def start(self, cpu):
        daemon = self.name
        self.out = os.path.join(self.work, f"{daemon}.out")
        conf = os.path.join(self.work, f"{daemon}.conf")
        with open(conf, "w") as f:
            f.write(f"daemonize: false\n{daemon}_ip: 127.0.0.1\n{daemon}_port: {PORT}\n"
                    f"{daemon}_pipe_size: {32 * 1024 * 1024}\nplugins: print\naggregate: proto\n"
                    f"print_output: csv\nprint_output_file: {self.out}\nprint_output_file_append: true\n"
                    "print_refresh_time: 1\nplugin_buffer_size: 102400\nplugin_pipe_size: 102400000\n")
        return self.launch([daemon, "-f", conf], cpu, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        # The print plugin writes its cache out at each refresh and on exit.
        time.sleep(2.5)
        cpu = self.finish(signal.SIGINT, 30)
        records = octets = 0
        if os.path.exists(self.out):
            for line in open(self.out):
                parts = line.strip().split(",")
                if len(parts) >= 3 and parts[-1].isdigit() and parts[-2].isdigit():
                    records += int(parts[-2])
                    octets += int(parts[-1])
        return cpu, records, octets


class Sfacctd(Nfacctd):
    name = "sfacctd"

    def stop(self):
        # sfacctd bills a sample's frame length, its Ethernet header (14
        # bytes) and FCS (4) included, where tollflow bills the IP length as
        # tolleth does: the generator's frames carry no tags, so 18 bytes a
        # sample are taken off to compare both with the generator's sum.
        cpu, records, octets = super().stop()
        return cpu, records, octets - 18 * records


def cpu_busy():
    """Busy jiffies of each CPU so far."""
    busy = {}
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"cpu(\d+) (.*)", line)
            if m:
                v = [int(x) for x in m.group(2).split()]
                busy[int(m.group(1))] = sum(v) - v[3] - v[4]  # all but idle and iowait
    return busy


def quietest(cpus, n, sample=0.5):
    """The n CPUs of cpus least busy over a short sample: on a machine that
    runs other work, the collector and the generators get the quiet cores."""
    before = cpu_busy()
    time.sleep(sample)
    after = cpu_busy()
    return sorted(cpus, key=lambda c: after.get(c, 0) - before.get(c, 0))[:n]


def one_run(make, args, rate, cpus):
    work = tempfile.mkdtemp(prefix="nfbench.", dir="/tmp")
    try:
        collector = make(work)
        pid = collector.start(cpus[0])
        time.sleep(0.3)
        cpu0 = tree_cpu(pid)
        senders = args.senders
        if args.growth:
            # Apart shares of the pairs, one cycle each and a datagram over,
            # so that rounding leaves no pair unsent.
            share = args.pairs // senders
            shares = [(k * share, share if k + 1 < senders else args.pairs - k * share) for k in range(senders)]
            seconds = (max(n for _, n in shares) + 30) * senders / rate
        else:
            shares = [(0, args.pairs)] * senders
            seconds = args.seconds
        gens = [subprocess.Popen(["taskset", "-c", str(cpus[1 + k]), os.path.join(args.build, "bin", "nf5_gen"),
                                  str(PORT), str(rate // senders), f"{seconds:.6f}", str(shares[k][1]), str(k),
                                  str(args.version), str(shares[k][0])],
                                 stdout=subprocess.PIPE, text=True) for k in range(senders)]
        sent = achieved = octets = 0
        for g in gens:
            out = g.communicate(timeout=args.seconds * 10 + 30)[0]
            m = re.search(r"sent (\d+) records in [\d.]+ s \((\d+) records/s\)", out)
            sent += int(m.group(1))
            achieved += int(m.group(2))
            octets += int(re.search(r"octets (\d+)", out).group(1))
        settle(pid)
        cpu, got, got_octets = collector.stop()
        return sent, octets, achieved, got, got_octets, cpu - cpu0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def spread(values, fmt="{:.0f}"):
    if not values:
        return "-"
    return (fmt + " ({}-{})").format(statistics.median(values), fmt.format(min(values)), fmt.format(max(values)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--base", action="append", default=[],
                    help="another build whose tollflow runs beside the first (NAME=DIR names it); may repeat")
    ap.add_argument("--seconds", type=float, default=4)
    ap.add_argument("--rates", default="2000000,4000000,6000000,8000000,10000000,12000000,14000000,16000000")
    ap.add_argument("--at", "--cpu-rate", dest="at", type=int, default=6000000,
                    help="the common rate the CPU per record is compared at")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", default="")
    ap.add_argument("--senders", type=int, default=2, help="generators, each on its own core")
    ap.add_argument("--pairs", type=int, default=4096, help="distinct host pairs the generators cycle through")
    ap.add_argument("--growth", action="store_true",
                    help="each run fills the table from empty with new pairs, to --pairs of them")
    ap.add_argument("--flush", type=int, default=3600, help="tollflow's flush and fdelay, seconds")
    ap.add_argument("--nfcapd-buffers", default="4,32", help="nfcapd's receive buffers to try, MiB")
    ap.add_argument("--version", default="5", choices=("5", "9", "10", "sflow"),
                    help="NetFlow version the generators send, or sflow")
    ap.add_argument("--listed", type=int, default=0,
                    help="also run tollflow with an exporter list of N entries, the generators' address last")
    args = ap.parse_args()
    if os.environ.get("NFBENCH_INSIDE") != "1":
        os.environ["NFBENCH_INSIDE"] = "1"
        inner = ("mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /var/tmp && "
                 "mount -t tmpfs tmpfs /run && ip link set lo up && exec \"$@\"")
        os.execvp("unshare", ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc",
                              "sh", "-c", inner, "sh", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    args.build = os.path.abspath(args.build)
    rates = [int(r) for r in args.rates.split(",")]
    if args.at not in rates:
        rates = sorted(rates + [args.at])
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2 + args.senders:
        sys.exit("not enough cores for the collector and %d generators" % args.senders)
    # The collector on one core, each generator on another, apart from core 0.
    cpus = cpus[1:] if len(cpus) > 2 + args.senders else cpus

    makers = [("floor", lambda w: Floor(args, w)), ("tollflow", lambda w: Tollflow(args, w))]
    if args.listed > 0:
        listed = [f"exporter 192.0.2.{i + 1}" for i in range(args.listed - 1)] + ["exporter 127.0.0.1"]
        makers.append(("tollflow-listed", lambda w: Tollflow(args, w, name="tollflow-listed", extra=listed)))
    for base in args.base:
        name, _, path = base.rpartition("=")
        name = "tollflow-" + (name or "base")
        makers.append((name, lambda w, path=os.path.abspath(path), name=name: Tollflow(args, w, path, name)))
    if args.version == "sflow":
        makers.append(("sfacctd", lambda w: Sfacctd(args, w)))
    else:
        for mib in (int(m) for m in args.nfcapd_buffers.split(",") if m):
            makers.append((f"nfcapd-{mib}M", lambda w, mib=mib: Nfcapd(args, w, mib)))
        makers.append(("nfacctd", lambda w: Nfacctd(args, w)))
    if args.only:
        wanted = args.only.split(",")
        makers = [(n, m) for n, m in makers if n in wanted or n.split("-")[0] in wanted]
    names = [n for n, _ in makers]

    best = {n: [] for n in names}     # loss-free rate reached, one per repeat
    at_ns = {n: [] for n in names}    # ns of CPU per record at --at, one per repeat
    wrong = []
    # The generator shares the loopback's delivery work with the receiver, so
    # the rate it reaches may fall short of the one asked for: both are shown,
    # and the reached one is what a loss-free rate is stated in.
    stream = "sFlow v5 (a record is a sample)" if args.version == "sflow" else f"NetFlow version {args.version}"
    if args.growth:
        print(f"{stream}, the table growing from empty to {args.pairs} host pairs, one pass of new pairs a run")
    else:
        print(f"{stream}, {args.pairs} host pairs, {args.seconds:g} s a run")
    print(f"{'collector':14} {'rep':>3} {'asked/s':>10} {'reached/s':>10} {'sent':>10} {'accounted':>10} "
          f"{'lost':>8} {'cpu s':>7} {'ns/record':>9}  bytes", flush=True)
    for rep in range(args.repeat):
        alive = {n: True for n in names}
        reached = {n: 0 for n in names}
        for rate in rates:
            # Collectors take turns at each rate, on the same cores, so that a
            # drift of the machine's speed touches them alike.
            cores = quietest(cpus, 1 + args.senders)
            for name, make in makers:
                if not alive[name]:
                    continue
                sent, octets, achieved, got, got_octets, cpu = one_run(make, args, rate, cores)
                ns = cpu * 1e9 / got if got else float("nan")
                if got_octets is None:
                    check = "-"
                elif got == sent and got_octets != octets:
                    check = f"WRONG: {got_octets} billed, {octets} sent"
                    wrong.append((name, rate, rep))
                else:
                    check = "equal" if got_octets == octets else f"{octets - got_octets} short"
                print(f"{name:14} {rep:3d} {rate:10d} {achieved:10d} {sent:10d} {got:10d} {sent - got:8d} "
                      f"{cpu:7.2f} {ns:9.1f}  {check}", flush=True)
                if got >= sent:
                    reached[name] = achieved
                    if rate == args.at:
                        at_ns[name].append(ns)
                else:
                    alive[name] = False
        for n in names:
            best[n].append(reached[n])

    print()
    print(f"{'collector':14} {'loss-free records/s: median (min-max)':40} "
          f"{'ns/record at ' + str(args.at):28} {'x floor':20}")
    floor_ns = at_ns.get("floor", [])
    for n in names:
        ratio = [a / b for a, b in zip(at_ns[n], floor_ns)] if floor_ns and len(floor_ns) == len(at_ns[n]) else []
        print(f"{n:14} {spread(best[n]):40} {spread(at_ns[n], '{:.1f}'):28} {spread(ratio, '{:.2f}'):20}")
    if "tollflow" in best:
        for n in names:
            if n.startswith(("nfcapd", "sfacctd")) and all(best[n]):
                r = [a / b for a, b in zip(best["tollflow"], best[n])]
                print(f"tollflow loss-free rate / {n}'s: {spread(r, '{:.2f}')}")
    if wrong:
        print("billing totals differed from the generator's in", wrong)
        sys.exit(1)


if __name__ == "__main__":
    main()
