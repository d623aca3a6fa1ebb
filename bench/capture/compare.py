#!/usr/bin/env python3
"""Capture benchmark: CPU seconds of whole-process runs over the same files.

Generates two deterministic captures (uniform host pairs, ISP-like) with
gen_capture and times, on each, the bare libpcap loop that only counts
frames (the floor, reading as tolleth does; floor-locked reads through a
plain stream, with stdio's lock at every read; floor-pairs also counts the
frames the alternation registers per address pair in a plain hash table,
with no rules and no output), `tolleth -r`, `pmacctd -I` aggregating by source host,
destination host and protocol, and `nfpcapd -r` when installed. CPU time is
user + system of the process and every descendant (the writer children of
tolleth, the plugins of pmacctd, the threads of nfpcapd): this script makes
itself a child subreaper, so orphaned descendants are reaped here and
counted too. Every tolleth run's text log must add up to the totals the
generator printed for its capture. Medians of several runs (the tools take turns), printed as one table with
ratios.

    bench/capture/compare.py [--frames N] [--runs R] [--build DIR] [--work DIR]
                             [--tools LIST] [--baseline TOLLETH]

--baseline times another tolleth binary (an older build, say) as the tool
"baseline" in the same run, so a change is measured against what it
replaces under the same load.

The build directory must hold a build with -DTOLLMARK_BENCH=ON (gen_capture,
pcap_floor, tolleth). tolleth runs as root, as it always does.
"""
import argparse
import ctypes
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def make_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("prctl(PR_SET_CHILD_SUBREAPER) failed")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def reap_all(deadline_s=120):
    """Waits for every remaining descendant (they were reparented to us)."""
    end = time.monotonic() + deadline_s
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            if time.monotonic() > end:
                sys.exit("descendants still running after %d s" % deadline_s)
            time.sleep(0.05)


def timed_run(argv, cwd):
    before = children_cpu()
    start = time.monotonic()
    proc = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    reap_all()
    wall = time.monotonic() - start
    if proc.returncode != 0:
        sys.exit("%s failed with status %d:\n%s" % (argv[0], proc.returncode,
                                                    proc.stdout.decode(errors="replace")[-2000:]))
    return children_cpu() - before, wall


def log_totals(path):
    """Frames, bytes each way and lines of a text log, named as gen_capture
    names its truth."""
    frames = bytes_in = bytes_out = lines = 0
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            frames += int(fields[7])
            bytes_in += int(fields[8])
            bytes_out += int(fields[9])
            lines += 1
    return {"registered": frames, "bytes": bytes_in, "bytesout": bytes_out, "records": lines}


def capture_truth(gen_capture, argv, capture):
    """The generator's truth for capture, generating it first if need be."""
    truth_file = capture + ".truth"
    if not os.path.exists(truth_file) or not os.path.exists(capture):
        out = subprocess.run([gen_capture] + argv, check=True, stdout=subprocess.PIPE).stdout
        with open(truth_file, "wb") as f:
            f.write(out)
    words = open(truth_file).read().split()
    return {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}


def check_log(log, truth, what):
    for name, value in log_totals(log).items():
        if name == "records":
            continue  # a pair flushed twice has two lines
        if value != truth[name]:
            sys.exit("%s: %s %d in the log, %d in the capture" % (what, name, value, truth[name]))


def tolleth_config(work, shape):
    """Text-log mode with the default flush (300 s) and fdelay (60 s)."""
    d = os.path.join(work, "tolleth-" + shape)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    conf = os.path.join(d, "billing.conf")
    with open(conf, "w") as f:
        f.write("device bench0\n"
                "segment 10.0.0.0 255.0.0.0\n"
                "headers eth 14 1\n"
                "writemode file\n"
                "logfile %s/traffic.log\n"
                "dumpfile %s/traffic.dump\n"
                "debugfile /dev/null\n" % (d, d))
    return d, conf


def pmacct_config(work, shape, capture):
    d = os.path.join(work, "pmacct-" + shape)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    conf = os.path.join(d, "pmacctd.conf")
    with open(conf, "w") as f:
        f.write("daemonize: false\n"
                "pcap_savefile: %s\n"
                "aggregate: src_host,dst_host,proto\n"
                "plugins: print\n"
                "print_output: csv\n"
                "print_output_file: %s/pmacct.csv\n"
                "print_output_file_append: true\n"
                "print_refresh_time: 60\n"
                "plugin_pipe_size: 10240000\n"
                "plugin_buffer_size: 102400\n" % (capture, d))
    return d, conf


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=3000000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "../../build-bench"))
    ap.add_argument("--work", default="/var/tmp/tollmark-capture-bench")
    ap.add_argument("--tools", default="floor,floor-locked,floor-pairs,tolleth,pmacctd,nfpcapd")
    ap.add_argument("--baseline", help="another tolleth binary, timed as the tool 'baseline'")
    args = ap.parse_args()
    bindir = os.path.join(os.path.abspath(args.build), "bin")
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    make_subreaper()
    tools = args.tools.split(",")
    if args.baseline:
        tools.insert(tools.index("tolleth") + 1 if "tolleth" in tools else len(tools), "baseline")
    if "nfpcapd" in tools and shutil.which("nfpcapd") is None:
        tools.remove("nfpcapd")
    if "pmacctd" in tools and shutil.which("pmacctd") is None:
        tools.remove("pmacctd")

    results = {}
    per_run = {}
    for shape in ("uniform", "isp"):
        capture = os.path.join(work, "%s-%d.pcap" % (shape, args.frames))
        truth = capture_truth(os.path.join(bindir, "gen_capture"), [shape, str(args.frames), capture], capture)
        # Warm the page cache so that the first run reads like the others.
        subprocess.run([os.path.join(bindir, "pcap_floor"), capture], check=True,
                       stdout=subprocess.DEVNULL)
        # The tools take turns run by run, so that a change in the machine's
        # load falls on all of them alike.
        cpu = {tool: [] for tool in tools}
        # Every other round in the reverse order: a run pays for the memory
        # the kernel zeroes for it, which costs more after some runs than
        # after others, so no tool always follows the same one.
        for run_number in range(args.runs):
            for tool in (tools if run_number % 2 == 0 else tools[::-1]):
                if tool == "floor":
                    argv, cwd = [os.path.join(bindir, "pcap_floor"), capture], work
                elif tool == "floor-locked":
                    argv, cwd = [os.path.join(bindir, "pcap_floor"), "--locked", capture], work
                elif tool == "floor-pairs":
                    argv, cwd = [os.path.join(bindir, "pcap_floor"), "--table", capture], work
                elif tool in ("tolleth", "baseline"):
                    cwd, conf = tolleth_config(work, shape)
                    binary = args.baseline if tool == "baseline" else os.path.join(bindir, "tolleth")
                    argv = [os.path.abspath(binary), "-c", conf, "-r", capture]
                elif tool == "pmacctd":
                    cwd, conf = pmacct_config(work, shape, capture)
                    argv = ["pmacctd", "-f", conf]
                else:
                    cwd = os.path.join(work, "nfpcapd-" + shape)
                    shutil.rmtree(cwd, ignore_errors=True)
                    os.makedirs(cwd)
                    argv = ["nfpcapd", "-r", capture, "-w", cwd]
                c, _ = timed_run(argv, cwd)
                if tool in ("tolleth", "baseline"):
                    check_log(os.path.join(cwd, "traffic.log"), truth, "%s on %s" % (tool, shape))
                cpu[tool].append(c)
        for tool in tools:
            results[(shape, tool)] = statistics.median(cpu[tool])
            per_run[(shape, tool)] = cpu[tool]
            print("%-8s %-8s median %.3f s CPU over %d runs: %s" %
                  (shape, tool, results[(shape, tool)], args.runs,
                   " ".join("%.3f" % c for c in cpu[tool])), file=sys.stderr)

    print()
    print("%d frames per capture, median of %d runs, CPU = user + system of all processes"
          % (args.frames, args.runs))
    print("x floor: the medians' ratio; run by run: the median (min-max) of each run's ratio to the floor"
          " run beside it; x floor-pairs likewise to the per-pair floor's run")
    print("%-8s %-12s %9s %9s %12s %9s %11s %20s %20s" %
          ("shape", "tool", "CPU s", "ns/frame", "frames/CPU-s", "x floor", "x tolleth", "x floor run by run",
           "x floor-pairs"))

    def by_run(shape, tool, base):
        base_runs = per_run.get((shape, base))
        if not base_runs or tool == base:
            return "-"
        ratios = [t / f for t, f in zip(per_run[(shape, tool)], base_runs) if f]
        if not ratios:
            return "-"
        return "%.2f (%.2f-%.2f)" % (statistics.median(ratios), min(ratios), max(ratios))

    for shape in ("uniform", "isp"):
        floor = results.get((shape, "floor"))
        mine = results.get((shape, "tolleth"))
        for tool in tools:
            c = results[(shape, tool)]
            print("%-8s %-12s %9.3f %9.1f %12.0f %9s %11s %20s %20s" %
                  (shape, tool, c, c * 1e9 / args.frames, args.frames / c if c else 0,
                   "%.2f" % (c / floor) if floor else "-",
                   "%.2f" % (c / mine) if mine else "-", by_run(shape, tool, "floor"),
                   by_run(shape, tool, "floor-pairs") if tool != "floor" else "-"))


if __name__ == "__main__":
    main()
