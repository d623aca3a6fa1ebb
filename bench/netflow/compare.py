#!/usr/bin/env python3
"""tollflow against nfcapd (nfdump) and nfacctd (pmacct) on the same stream.

For each collector and each rate of a ladder, a fresh collector listens on
127.0.0.1 inside a network namespace of its own; nf5_gen sends NetFlow
datagrams of 30 records (one packet each, valid sequence numbers) at that
rate, as v5, v9 or IPFIX (--version 5, 9 or 10; v9 and IPFIX in softflowd's
record layout, the template refreshed every twentieth datagram); then the
records the collector accounted are compared with those sent, and its CPU
time (process tree, children included) is read. The highest rate without a
lost record is the loss-free rate. One core each: every process is pinned
to one CPU, the generator to another.

With --repeat N, each collector then runs N more times at --cpu-rate (a rate
every one of them takes without loss), the collectors taking turns, and the
CPU time per record is given as median, lowest and highest, and as the ratio
of each peer's to tollflow's with the spread over the rounds.

  bench/netflow/compare.py BUILD_DIR [--seconds S] [--rates R1,R2,...]
                           [--senders N] [--only tollflow,nfcapd,nfacctd]
                           [--version 5|9|10] [--repeat N] [--cpu-rate R]

Run as root. Traffic stays on the loopback of the namespaces it creates.
"""
import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PORT = 9995
HZ = os.sysconf("SC_CLK_TCK")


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
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15]) / HZ
            with open(f"/proc/{p}/task/{p}/children") as f:
                pids.extend(int(c) for c in f.read().split())
        except (FileNotFoundError, ProcessLookupError, IndexError):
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
    with open("/proc/net/udp") as f:
        return any(f":{PORT:04X} " in line for line in f)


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


class Tollflow:
    name = "tollflow"

    def __init__(self, build, work):
        self.bin = os.path.join(build, "bin", "tollflow")
        self.work = work

    def start(self, cpu):
        conf = os.path.join(self.work, "billing.conf")
        self.debug = os.path.join(self.work, "debug")
        with open(conf, "w") as f:
            f.write(f"logfile {self.work}/log\ndumpfile {self.work}/dump\n"
                    f"debugfile {self.debug}\ndebug 256\nwritemode file\n"
                    f"segment 10.0.0.0 255.0.0.0\ndport {PORT}\nflush 3600\nfdelay 3600\n")
        pidfile = "/var/tmp/tollflow.pid"
        if os.path.exists(pidfile):
            os.unlink(pidfile)
        subprocess.run(["taskset", "-c", str(cpu), self.bin, "-c", conf], check=True)
        wait_for(lambda: os.path.exists(pidfile) and open(pidfile).read().strip())
        self.pid = int(open(pidfile).read())
        wait_for(port_bound)
        return self.pid

    def stop_and_count(self):
        os.kill(self.pid, signal.SIGTERM)
        wait_for(lambda: not os.path.exists(f"/proc/{self.pid}"), 30)
        text = open(self.debug).read()
        records = re.findall(r"records:(\d+) lost:(\d+)", text)
        ips = re.findall(r" ip:(\d+)", text)
        if ips:
            return int(ips[-1])
        return int(records[-1][0]) if records else 0


class Nfcapd:
    name = "nfcapd"

    def __init__(self, build, work):
        self.work = work

    def start(self, cpu):
        self.dir = os.path.join(self.work, "nfcapd")
        os.makedirs(self.dir, exist_ok=True)
        self.proc = subprocess.Popen(
            ["taskset", "-c", str(cpu), "nfcapd", "-w", self.dir, "-b", "127.0.0.1", "-p", str(PORT),
             "-B", str(32 * 1024 * 1024), "-t", "3600"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(port_bound)
        return self.proc.pid

    def stop_and_count(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        total = 0
        for path in glob.glob(os.path.join(self.dir, "nfcapd.*")):
            out = subprocess.run(["nfdump", "-r", path, "-I"], capture_output=True, text=True).stdout
            m = re.search(r"^Packets:\s+(\d+)", out, re.M)
            if m:
                total += int(m.group(1))
        return total


class Nfacctd:
    name = "nfacctd"

    def __init__(self, build, work):
        self.work = work

    def start(self, cpu):
        self.out = os.path.join(self.work, "nfacctd.out")
        conf = os.path.join(self.work, "nfacctd.conf")
        with open(conf, "w") as f:
            f.write(f"daemonize: false\nnfacctd_ip: 127.0.0.1\nnfacctd_port: {PORT}\n"
                    f"nfacctd_pipe_size: {32 * 1024 * 1024}\nplugins: print\naggregate: proto\n"
                    f"print_output: csv\nprint_output_file: {self.out}\nprint_output_file_append: true\n"
                    "print_refresh_time: 1\nplugin_buffer_size: 102400\nplugin_pipe_size: 102400000\n")
        self.proc = subprocess.Popen(["taskset", "-c", str(cpu), "nfacctd", "-f", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(port_bound)
        return self.proc.pid

    def stop_and_count(self):
        # The print plugin writes its cache out at each refresh and on exit.
        time.sleep(2.5)
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        total = 0
        if os.path.exists(self.out):
            for line in open(self.out):
                parts = line.strip().split(",")
                if len(parts) >= 3 and parts[-1].isdigit() and parts[-2].isdigit():
                    total += int(parts[-2])
        return total


def one_run(cls, build, rate, seconds, cpus, senders, version=5):
    work = tempfile.mkdtemp(prefix="nfbench.", dir="/tmp")
    try:
        collector = cls(build, work)
        pid = collector.start(cpus[0])
        time.sleep(0.3)
        cpu0 = tree_cpu(pid)
        gens = [subprocess.Popen(["taskset", "-c", str(cpus[1 + k]), os.path.join(build, "bin", "nf5_gen"),
                                  str(PORT), str(rate // senders), str(seconds), "4096", str(k), str(version)],
                                 stdout=subprocess.PIPE, text=True) for k in range(senders)]
        sent = achieved = 0
        for g in gens:
            out = g.communicate(timeout=seconds * 10 + 30)[0]
            m = re.search(r"sent (\d+) records in [\d.]+ s \((\d+) records/s\)", out)
            sent += int(m.group(1))
            achieved += int(m.group(2))
        cpu1 = settle(pid)
        got = collector.stop_and_count()
        return sent, achieved, got, cpu1 - cpu0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--rates", default="250000,500000,1000000,1500000,2000000,3000000,4000000,6000000")
    ap.add_argument("--only", default="")
    ap.add_argument("--senders", type=int, default=1, help="generators, each on its own core")
    ap.add_argument("--version", type=int, default=5, choices=(5, 9, 10))
    ap.add_argument("--repeat", type=int, default=0)
    ap.add_argument("--cpu-rate", type=int, default=250000)
    args = ap.parse_args()
    if os.environ.get("NFBENCH_INSIDE") != "1":
        os.environ["NFBENCH_INSIDE"] = "1"
        inner = ("mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /var/tmp && "
                 "mount -t tmpfs tmpfs /run && ip link set lo up && exec \"$@\"")
        os.execvp("unshare", ["unshare", "--mount", "--net", "sh", "-c", inner, "sh",
                              sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    build = os.path.abspath(args.build)
    rates = [int(r) for r in args.rates.split(",")]
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2 + args.senders:
        sys.exit("not enough cores for the collector and %d generators" % args.senders)
    # The collector on one core, each generator on another, apart from core 0.
    cpus = cpus[1:] if len(cpus) > 2 + args.senders else cpus
    collectors = [Tollflow, Nfcapd, Nfacctd]
    if args.only:
        collectors = [c for c in collectors if c.name in args.only.split(",")]
    summary = {}
    # The generator shares the loopback's delivery work with the receiver, so
    # the rate it reaches may fall short of the one asked for: both are shown,
    # and the reached one is what a loss-free rate is stated in.
    print(f"NetFlow version {args.version}, {args.seconds:g} s a run")
    print(f"{'collector':10} {'asked/s':>10} {'reached/s':>10} {'sent':>10} {'accounted':>10} {'lost':>8} {'cpu s':>7} {'ns/record':>9}")
    for cls in collectors:
        best = None
        for rate in rates:
            sent, achieved, got, cpu = one_run(cls, build, rate, args.seconds, cpus, args.senders, args.version)
            ns = cpu * 1e9 / got if got else float("nan")
            print(f"{cls.name:10} {rate:10d} {achieved:10d} {sent:10d} {got:10d} {sent - got:8d} {cpu:7.2f} {ns:9.0f}",
                  flush=True)
            if got >= sent:
                best = (achieved, ns)
            else:
                break
        summary[cls.name] = best
    print()
    for name, best in summary.items():
        if best:
            print(f"{name:10} loss-free up to {best[0]:>9d} records/s, {best[1]:6.0f} ns CPU per record there")
        else:
            print(f"{name:10} lost records at every rate tried")
    if summary.get("tollflow"):
        for name, best in summary.items():
            if name != "tollflow" and best:
                print(f"tollflow / {name}: loss-free rate {summary['tollflow'][0] / best[0]:.2f} times")

    if args.repeat > 0:
        per = {cls.name: [] for cls in collectors}
        print(f"\nCPU per record at {args.cpu_rate} records/s, {args.repeat} rounds")
        for round_ in range(args.repeat):
            for cls in collectors:
                sent, achieved, got, cpu = one_run(cls, build, args.cpu_rate, args.seconds, cpus, args.senders,
                                                   args.version)
                ns = cpu * 1e9 / got if got else float("nan")
                per[cls.name].append(ns)
                print(f"  round {round_ + 1} {cls.name:10} sent {sent} accounted {got} lost {sent - got}"
                      f" {ns:7.0f} ns/record", flush=True)
        for name, values in per.items():
            v = sorted(values)
            print(f"{name:10} median {v[len(v) // 2]:6.0f} ns/record (lowest {v[0]:.0f}, highest {v[-1]:.0f})")
        if "tollflow" in per:
            own = per["tollflow"]
            for name, values in per.items():
                if name == "tollflow":
                    continue
                ratios = sorted(p / t for p, t in zip(values, own) if t)
                if ratios:
                    print(f"{name} / tollflow CPU per record: {ratios[len(ratios) // 2]:.2f} times"
                          f" (rounds {ratios[0]:.2f} to {ratios[-1]:.2f})")


if __name__ == "__main__":
    main()
