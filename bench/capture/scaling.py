#!/usr/bin/env python3
"""Capture benchmark as the table grows: CPU of `tolleth -r` against the
floor (pcap_floor) over captures of 10 k, 100 k, 1 M and 4 M distinct host
pairs, and the agent's memory per live record. floor-pairs (pcap_floor
--table) counts the registered frames per address pair in a plain hash
table besides, with no rules and no output: what the count alone costs
as the pairs outgrow the caches.

Each capture comes from gen_capture's pairs shape: every pair once a round
in a new random order, so that a frame finds its record only after all the
others were touched, at 1 M frames a second so that the whole capture lies
within the default fdelay and the table holds every pair until the final
flush. A capture has max(4 M, 4 x pairs) frames; maxrecords is 0 (no bound),
so the table grows to every registered pair. For every run the text log's
totals (frames, bytes each way, lines) must equal the generator's truth.

CPU time is user + system of the process and every descendant (the writer
and dump children), as compare.py takes it; the tools take turns run by run.
Memory: the agent's own peak resident set (VmHWM), per record, and the
increase from the smallest capture to each larger one per added record.

    bench/capture/scaling.py [--pairs 10000,100000,1000000,4000000] [--runs R]
                             [--build DIR] [--work DIR] [--baseline TOLLETH]

--baseline times another tolleth binary in the same run, as the tool
"baseline". The build directory must hold a build with -DTOLLMARK_BENCH=ON.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import make_subreaper, children_cpu, reap_all, log_totals  # noqa: E402
from memory import vm_hwm_kb  # noqa: E402


def write_config(d):
    conf = os.path.join(d, "billing.conf")
    with open(conf, "w") as f:
        f.write("device bench0\n"
                "segment 10.0.0.0 255.0.0.0\n"
                "headers eth 14 1\n"
                "writemode file\n"
                "maxrecords 0\n"
                "logfile %s/traffic.log\n"
                "dumpfile %s/traffic.dump\n"
                "debugfile /dev/null\n" % (d, d))
    return conf


def run(argv, cwd):
    """CPU of argv and its descendants, and the peak VmHWM of argv itself."""
    before = children_cpu()
    proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    hwm = 0
    while True:
        pid, status, _ = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            break
        hwm = max(hwm, vm_hwm_kb(proc.pid))
        time.sleep(0.01)
    reap_all()
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit("%s ended with status %d" % (argv[0], status))
    return children_cpu() - before, hwm


def spread(values, digits=3):
    return "%.*f (%.*f-%.*f)" % (digits, statistics.median(values), digits, min(values), digits, max(values))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pairs", default="10000,100000,1000000,4000000")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "../../build-bench"))
    ap.add_argument("--work", default="/var/tmp/tollmark-capture-scaling")
    ap.add_argument("--baseline", help="another tolleth binary, timed as the tool 'baseline'")
    args = ap.parse_args()
    bindir = os.path.join(os.path.abspath(args.build), "bin")
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    make_subreaper()
    tools = ["floor", "floor-pairs", "tolleth"] + (["baseline"] if args.baseline else [])
    binaries = {"tolleth": os.path.join(bindir, "tolleth"),
                "baseline": os.path.abspath(args.baseline) if args.baseline else None}
    rows = []
    for pairs in [int(p) for p in args.pairs.split(",")]:
        frames = max(4000000, 4 * pairs)
        capture = os.path.join(work, "pairs-%d.pcap" % pairs)
        truth_file = capture + ".truth"
        if not os.path.exists(truth_file):
            out = subprocess.run([os.path.join(bindir, "gen_capture"), "pairs", str(frames), capture,
                                  "1000000", str(pairs)], check=True, stdout=subprocess.PIPE).stdout
            with open(truth_file, "wb") as f:
                f.write(out)
        words = open(truth_file).read().split()
        truth = {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}
        subprocess.run([os.path.join(bindir, "pcap_floor"), capture], check=True, stdout=subprocess.DEVNULL)
        cpu = {tool: [] for tool in tools}
        hwm = {tool: [] for tool in tools}
        # Every other round in the reverse order: a run pays for the memory
        # the kernel zeroes for it, which costs more after some runs than
        # after others, so no tool always follows the same one.
        for run_number in range(args.runs):
            for tool in (tools if run_number % 2 == 0 else tools[::-1]):
                if tool == "floor":
                    c, h = run([os.path.join(bindir, "pcap_floor"), capture], work)
                elif tool == "floor-pairs":
                    c, h = run([os.path.join(bindir, "pcap_floor"), "--table", capture], work)
                else:
                    d = os.path.join(work, tool)
                    shutil.rmtree(d, ignore_errors=True)
                    os.makedirs(d)
                    c, h = run([binaries[tool], "-c", write_config(d), "-r", capture], d)
                    got = log_totals(os.path.join(d, "traffic.log"))
                    for name, value in got.items():
                        if value != truth[name]:
                            sys.exit("%s, %d pairs: %s %d in the log, %d in the capture"
                                     % (tool, pairs, name, value, truth[name]))
                cpu[tool].append(c)
                hwm[tool].append(h)
        for tool in tools:
            print("%8d pairs %-8s CPU s %s, peak %d KiB" % (pairs, tool, spread(cpu[tool]),
                                                            max(hwm[tool])), file=sys.stderr, flush=True)
        rows.append((pairs, frames, truth["records"], cpu, hwm))

    print()
    print("pairs shape: CPU = user + system of all processes, median (min-max) of %d runs;" % args.runs)
    print("x floor, x floor-pairs = run by run ratio to the floor's and the per-pair floor's run beside it;"
          " memory = the agent's peak resident set")
    print("%9s %9s %9s %-11s %24s %9s %20s %20s %10s %12s" % ("pairs", "frames", "records", "tool", "CPU s",
                                                            "ns/frame", "x floor", "x floor-pairs", "B/record",
                                                            "B/added rec"))
    first = rows[0]
    for pairs, frames, records, cpu, hwm in rows:
        for tool in tools:
            median = statistics.median(cpu[tool])
            line = "%9d %9d %9d %-11s %24s %9.1f" % (pairs, frames, records, tool, spread(cpu[tool]),
                                                    median * 1e9 / frames)
            if tool != "floor":
                ratios = [a / b for a, b in zip(cpu[tool], cpu["floor"])]
                line += " %20s" % spread(ratios, 2)
            if tool not in ("floor", "floor-pairs"):
                ratios = [a / b for a, b in zip(cpu[tool], cpu["floor-pairs"])]
                line += " %20s" % spread(ratios, 2)
                kib = statistics.median(hwm[tool])
                added = ""
                if records != first[2]:
                    added = "%.1f" % ((kib - statistics.median(first[4][tool])) * 1024 / (records - first[2]))
                line += " %10.1f %12s" % (kib * 1024 / records, added)
            print(line)


if __name__ == "__main__":
    main()
