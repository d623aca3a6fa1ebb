#!/usr/bin/env python3
"""Peak memory of `tolleth -r` over scans of distinct host pairs, with the
table bounded by maxrecords and without a bound.

Generates scans with gen_capture (shape scan: two frames, one each way, per
pair never seen before, 1 M frames a second, so that the whole scan lies
within the fdelay of the default configuration and no normal flush writes a
record before the stop) and runs tolleth -r over each with a configuration
that differs only in maxrecords. The records go to a text log in the work
directory. For each run it prints the agent's own peak resident set (VmHWM,
read from /proc while it runs), the peak of the agent and its writer and
dump children as wait4 reports it, the early flushes the debug log counts,
and the wall time.

    bench/capture/memory.py [--pairs 1000000,4000000] [--limits default,0]
                            [--build DIR] [--work DIR] [--keep]

--limits takes maxrecords values; "default" leaves the keyword out (the
agents' default, 4000000). The build directory must hold a build with
-DTOLLMARK_BENCH=ON (gen_capture, tolleth).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time


def vm_hwm_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def write_config(path, work, limit):
    with open(path, "w") as f:
        f.write("logfile %s/traffic.log\n" % work)
        f.write("dumpfile %s/tolleth.dump\n" % work)
        f.write("debugfile %s/debug.log\ndebug 384\n" % work)
        f.write("writemode file\nheaders eth 14 1\ndevice eth0\n")
        f.write("segment 10.0.0.0 255.0.0.0\nflush 300\nfdelay 60\n")
        if limit != "default":
            f.write("maxrecords %s\n" % limit)


def run(tolleth, conf, capture, work):
    for name in ("traffic.log", "debug.log", "tolleth.dump"):
        try:
            os.unlink(os.path.join(work, name))
        except FileNotFoundError:
            pass
    start = time.monotonic()
    proc = subprocess.Popen([tolleth, "-c", conf, "-r", capture], cwd=work,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    hwm = 0
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            break
        hwm = max(hwm, vm_hwm_kb(proc.pid))
        time.sleep(0.02)
    wall = time.monotonic() - start
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit("tolleth ended with status %d" % status)
    early = 0
    with open(os.path.join(work, "debug.log")) as f:
        for line in f:
            if re.search(r"\[MISC \] table full: ", line):
                early += 1
    with open(os.path.join(work, "traffic.log")) as f:
        lines = sum(1 for _ in f)
    return hwm, usage.ru_maxrss, early, lines, wall


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pairs", default="1000000,4000000")
    ap.add_argument("--limits", default="default,0")
    ap.add_argument("--build", default="build-test")
    ap.add_argument("--work", default=None)
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()
    bindir = os.path.join(os.path.abspath(args.build), "bin")
    work = os.path.abspath(args.work or os.path.join(args.build, "bench-memory"))
    os.makedirs(work, exist_ok=True)
    tolleth = os.path.join(bindir, "tolleth")
    rows = []
    for pairs in [int(p) for p in args.pairs.split(",")]:
        capture = os.path.join(work, "scan-%d.pcap" % pairs)
        if not os.path.exists(capture):
            subprocess.run([os.path.join(bindir, "gen_capture"), "scan", str(2 * pairs), capture, "1000000"],
                           check=True)
        for limit in args.limits.split(","):
            conf = os.path.join(work, "billing-%s.conf" % limit)
            write_config(conf, work, limit)
            hwm, maxrss, early, lines, wall = run(tolleth, conf, capture, work)
            if lines != pairs:
                sys.exit("%d pairs, maxrecords %s: %d lines written" % (pairs, limit, lines))
            rows.append((pairs, limit, hwm / 1024, maxrss / 1024, early, wall))
    print("%10s %12s %14s %22s %6s %7s" % ("pairs", "maxrecords", "agent MB", "agent+children MB",
                                            "early", "wall s"))
    for pairs, limit, hwm, maxrss, early, wall in rows:
        print("%10d %12s %14.1f %22.1f %6d %7.1f" % (pairs, limit, hwm, maxrss, early, wall))
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
