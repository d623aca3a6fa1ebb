#!/usr/bin/env bash
# Live capture benchmark: a capture replayed by several tcpreplay processes
# at once, at full speed, into a veth pair inside a network namespace of its
# own, with a bare libpcap loop (live_floor: opened and read as tolleth reads
# its capture, only counting), tolleth and pmacctd on the receiving end, one
# at a time. The tools take turns run by run, so that a change in the
# machine's load falls on all of them alike. For each run of each tool:
# frames sent and the senders' rate, frames the capture received and
# counted, what the kernel dropped (the capture socket's own count, and the
# receive backlog's from /proc/net/softnet_stat), and the CPU seconds of the
# tool and every descendant from its start to its end (cpu_of.py, a child
# subreaper), per million frames received. Printed: medians with their
# range, and each tool's ratio to the bare loop of the same run (median and
# range over the runs).
#
#   bench/capture/live.sh [--frames N] [--senders S] [--runs R] [--tools LIST]
#                         [--tool-cpus LIST] [--sender-cpus LIST] [--baseline TOLLETH]
#
# (root; a -DTOLLMARK_BENCH=ON build in build-bench/, or TOLLMARK_BENCH_BIN).
# N frames in the capture (default 1,000,000), each of the S senders
# (default 8) replays all of it; R runs (default 3); LIST of tools from
# floor,tolleth,pmacctd (default all three). Each tool runs pinned to
# --tool-cpus, the senders to --sender-cpus; by default, before each turn,
# the two least busy cores (core 0 aside) for the tool and the S next ones
# for the senders, so that on a machine that runs other work the tools get
# the quiet cores. The kernel's receive path runs on the senders' cores. --baseline runs
# another tolleth binary (an older build, say) as the tool "baseline" right
# after tolleth, so that a change is measured against what it replaces.
#
# tolleth runs with its default flush and idle times, serving 10.0.0.0/8:
# its text log must bill every second frame sent (the alternation) and, with
# one sender, exactly the generator's truth; the bare loop must count every
# frame sent. A run that loses frames says so in its row.
#
# Everything runs in the namespaces of tests/lib/ns.sh: no frame leaves them.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
. "$source_dir/tests/lib/ns.sh"
ns_enter "$@"

bin=${TOLLMARK_BENCH_BIN:-$source_dir/build-bench/bin}
frames=1000000 senders=8 runs=3 tools=floor,tolleth,pmacctd
tool_cpus= sender_cpus= baseline=
while [ $# -gt 0 ]; do
  case $1 in
    --frames) frames=$2 ;;
    --senders) senders=$2 ;;
    --runs) runs=$2 ;;
    --tools) tools=$2 ;;
    --tool-cpus) tool_cpus=$2 ;;
    --sender-cpus) sender_cpus=$2 ;;
    --baseline) baseline=$(cd "$(dirname "$2")" && pwd)/$(basename "$2") ;;
    *) echo "unknown argument $1"; exit 2 ;;
  esac
  shift 2 || { echo "$1 needs a value"; exit 2; }
done
[ -n "$baseline" ] && tools=${tools/tolleth/tolleth,baseline}
IFS=, read -r -a tool_list <<<"$tools"
for tool in tcpreplay taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
case ",$tools," in *,pmacctd,*) command -v pmacctd >/dev/null || { echo "pmacctd is not installed"; exit 1; } ;; esac
read -r -a truth < <("$bin/gen_capture" uniform "$frames" "$NS_WORK/replay.pcap") || exit 1
# frames F registered R bytes B bytesout O records N
truth_registered=${truth[3]} truth_bytes=${truth[5]} truth_bytesout=${truth[7]}
ns_veth tx0 rx0 || exit 1

# The cores but core 0, least busy first over half a second (all time but
# idle and iowait).
quiet_cpus() {
  local before after
  before=$(grep '^cpu[0-9]' /proc/stat)
  sleep 0.5
  after=$(grep '^cpu[0-9]' /proc/stat)
  paste -d' ' <(echo "$before") <(echo "$after") | awk '{
    n = NF / 2; busy = 0
    for (i = 2; i <= n; i++) if (i != 5 && i != 6) busy += $(i + n) - $i
    if ($1 != "cpu0") print busy, substr($1, 4) }' | sort -n | awk '{ print $2 }'
}

# Sets the cores of the next turn: TOOL_CPUS and SENDER_CPUS.
choose_cpus() {
  local order
  TOOL_CPUS=$tool_cpus SENDER_CPUS=$sender_cpus
  [ -n "$TOOL_CPUS" ] && [ -n "$SENDER_CPUS" ] && return
  mapfile -t order < <(quiet_cpus)
  [ -n "$TOOL_CPUS" ] || TOOL_CPUS=$(IFS=,; echo "${order[*]:0:2}")
  [ -n "$SENDER_CPUS" ] || SENDER_CPUS=$(IFS=,; echo "${order[*]:2:$senders}")
}

backlog_drops() {  # second column of softnet_stat, summed over the CPUs
  local total=0 col
  while read -r _ col _; do total=$(( total + 16#$col )); done </proc/net/softnet_stat
  echo "$total"
}

# NAME: sends the capture on tx0 from $senders tcpreplay processes at once,
# each from memory; prints the frames sent and the sum of their rates.
replay() {
  local k pids=()
  rm -f "$NS_WORK/$1".replay.*
  for (( k = 0; k < senders; k++ )); do
    taskset -c "$SENDER_CPUS" tcpreplay --preload-pcap --topspeed -i tx0 "$NS_WORK/replay.pcap" \
      >"$NS_WORK/$1.replay.$k" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}"
  cat "$NS_WORK/$1".replay.* | awk '
    /Actual:/ { sent += $2 }
    /Rated:/ { for (i = 1; i <= NF; i++) if ($(i+1) ~ /^pps/) rate += $i }
    END { printf "%d %.0f\n", sent, rate }'
}

# Polls CMD (which prints a line) every 1.5 seconds until two readings
# agree; at most 90 s.
settle() {
  local last=-1 now i
  for (( i = 0; i < 60; i++ )); do
    now=$("$@")
    [ "$now" = "$last" ] && { echo "$now"; return 0; }
    last=$now
    sleep 1.5
  done
  echo "$now"
}

# NAME CMD...: starts CMD pinned to the tool's cores under cpu_of.py; TOOL_PID
# the program's pid, WRAP_PID the wrapper's.
start_tool() {
  local name=$1; shift
  rm -f "$NS_WORK/$name.pid" "$NS_WORK/$name.cpu"
  ns_start "$name" taskset -c "$TOOL_CPUS" python3 "$here/cpu_of.py" "$NS_WORK/$name.pid" "$NS_WORK/$name.cpu" "$@"
  WRAP_PID=$NS_PID
  ns_wait_file "$NS_WORK/$name.pid" 10 || return 1
  TOOL_PID=$(cat "$NS_WORK/$name.pid")
}

# NAME SIG: stops the program and waits for it and its descendants; prints
# their CPU seconds.
stop_tool() {
  kill -"$2" "$TOOL_PID" 2>/dev/null
  ns_wait_exit "$WRAP_PID" 90 || { echo "-"; return; }
  awk '{ print $2 }' "$NS_WORK/$1.cpu"
}

# The kernel's receive path hands a partly filled block of the capture
# buffer over after the read time-out (1 s): every frame sent is readable
# this long after the last one.
block_wait() { sleep 1.5; }

results=$NS_WORK/results
: >"$results"
# One row: run tool sent rate received counted socket_drop backlog_drop cpu note
row() { echo "$*" >>"$results"; }

run_floor() {
  local run=$1 sent rate before recv counted drop backlog cpu note=
  start_tool floor "$bin/live_floor" rx0 || { echo "live_floor did not start"; exit 1; }
  ns_wait_grep "$NS_WORK/floor.out" "capturing on" 10 || { echo "live_floor did not start"; exit 1; }
  before=$(backlog_drops)
  read -r sent rate < <(replay floor)
  backlog=$(( $(backlog_drops) - before ))
  block_wait
  cpu=$(stop_tool floor TERM)
  # frames F bytes B received R dropped D ifdropped I
  read -r _ counted _ _ _ recv _ drop _ < <(tail -n 1 "$NS_WORK/floor.out")
  [ "$counted" = "$sent" ] || note="counted $counted of $sent"
  row "$run floor $sent $rate $recv $counted $drop $backlog $cpu ${note// /_}"
}

# RUN [NAME BINARY]
run_tolleth() {
  local run=$1 name=${2:-tolleth} binary=${3:-$bin/tolleth}
  local d=$NS_WORK/$name.$1 sent rate before recv counted drop backlog cpu note= totals
  mkdir -p "$d"
  ns_config <<CONF
logfile $d/traffic.log
dumpfile $d/traffic.dump
debugfile $d/debug.log
debug 384
writemode file
headers eth 14 1
segment 10.0.0.0 255.0.0.0
device rx0
CONF
  start_tool "$name" "$binary" -D || { echo "$name did not start"; exit 1; }
  ns_wait_grep "$d/debug.log" "rx0 set to promiscous mode" 10 || { echo "$name did not start"; exit 1; }
  before=$(backlog_drops)
  read -r sent rate < <(replay "$name")
  backlog=$(( $(backlog_drops) - before ))
  block_wait
  cpu=$(stop_tool "$name" TERM)
  read -r recv drop < <(sed -n 's/.*capture: \([0-9]*\) frames received, \([0-9]*\) dropped by the kernel.*/\1 \2/p' \
    "$d/debug.log" | tail -n 1)
  # Frames, bytes towards and from the served network, in the text log.
  read -r counted totals < <(awk -F'\t' '{ f += $8; b += $9; o += $10 } END { printf "%d %d,%d\n", f, b, o }' \
    "$d/traffic.log" 2>/dev/null)
  if [ "$senders" = 1 ]; then
    [ "$counted $totals" = "$truth_registered $truth_bytes,$truth_bytesout" ] ||
      note="billed $counted frames $totals bytes, the capture $truth_registered $truth_bytes,$truth_bytesout"
  elif [ "$counted" != $(( sent / 2 )) ]; then
    note="billed $counted frames of $sent sent"
  fi
  row "$run $name $sent $rate $recv $counted $drop $backlog $cpu ${note// /_}"
}

run_baseline() { run_tolleth "$1" baseline "$baseline"; }

run_pmacctd() {
  local run=$1 d=$NS_WORK/pmacct.$1 sent rate before recv counted drop backlog cpu note=
  mkdir -p "$d"
  cat >"$d/pmacctd.conf" <<CONF
daemonize: false
pcap_interface: rx0
aggregate: src_host,dst_host,proto
plugins: print
print_output: csv
print_output_file: $d/pmacct.csv
print_output_file_append: true
print_refresh_time: 60
plugin_pipe_size: 10240000
plugin_buffer_size: 102400
CONF
  start_tool pmacctd pmacctd -f "$d/pmacctd.conf" || { echo "pmacctd did not start"; exit 1; }
  pm_started() { grep -q "link type is" "$NS_WORK/pmacctd.err" "$NS_WORK/pmacctd.out" 2>/dev/null; }
  _ns_poll 20 pm_started || { echo "pmacctd did not start"; exit 1; }
  sleep 1  # pmacctd opens the interface after its start line; nothing else tells
  before=$(backlog_drops)
  read -r sent rate < <(replay pmacctd)
  backlog=$(( $(backlog_drops) - before ))
  pm_stats() {
    kill -USR1 "$TOOL_PID"
    sleep 0.2
    grep -o 'received_packets=[0-9]* dropped_packets=[0-9]*' "$NS_WORK/pmacctd.err" "$NS_WORK/pmacctd.out" \
      2>/dev/null | tail -n 1 | sed 's/.*received_packets=\([0-9]*\) dropped_packets=\([0-9]*\)/\1 \2/'
  }
  read -r recv drop < <(settle pm_stats)
  cpu=$(stop_tool pmacctd INT)
  counted=$(awk -F, 'NR > 1 { n += $4 } END { print n + 0 }' "$d/pmacct.csv" 2>/dev/null)
  [ "$counted" = "$sent" ] || note="counted $counted of $sent"
  row "$run pmacctd $sent $rate $recv $counted $drop $backlog $cpu ${note// /_}"
}

for (( run = 1; run <= runs; run++ )); do
  for tool in "${tool_list[@]}"; do
    choose_cpus
    "run_$tool" "$run"
    echo "$(tail -n 1 "$results") (cpus $TOOL_CPUS, senders $SENDER_CPUS)" >&2
  done
done

printf '\n%d frames replayed at full speed by each of %d tcpreplay into a veth pair, %d runs\n' \
  "$frames" "$senders" "$runs"
printf 'tools on cpus %s, senders on cpus %s; CPU = user + system of the tool and its descendants, start to end\n' \
  "${tool_cpus:-"the 2 quietest"}" "${sender_cpus:-"the $senders next"}"
python3 - "$results" <<'SUMMARY'
import statistics
import sys

rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    run, tool = int(f[0]), f[1]
    sent, rate, recv, counted, drop, backlog = (int(float(x)) if x not in ("", "-") else 0 for x in f[2:8])
    cpu = float(f[8]) if f[8] != "-" else float("nan")
    rows.setdefault(tool, {})[run] = dict(sent=sent, rate=rate, recv=recv, counted=counted, drop=drop,
                                          backlog=backlog, cpu=cpu, per_m=cpu / (recv / 1e6) if recv else 0,
                                          note=" ".join(f[9:]).replace("_", " "))


def spread(values, fmt):
    values = sorted(values)
    return (fmt + " (" + fmt + "-" + fmt + ")") % (statistics.median(values), values[0], values[-1])


print("%-8s %24s %10s %10s %14s %24s %22s" %
      ("tool", "sent pps", "drops", "backlog", "counted/sent", "CPU-s per M frames", "x bare loop"))
floor = rows.get("floor", {})
for tool, by_run in rows.items():
    rs = list(by_run.values())
    ratios = [by_run[r]["per_m"] / floor[r]["per_m"] for r in by_run if r in floor and floor[r]["per_m"]]
    print("%-8s %24s %10d %10d %14s %24s %22s" %
          (tool, spread([x["rate"] for x in rs], "%.0f"), max(x["drop"] for x in rs),
           max(x["backlog"] for x in rs),
           "%d/%d" % (sum(x["counted"] for x in rs), sum(x["sent"] for x in rs)),
           spread([x["per_m"] for x in rs], "%.4f"),
           spread(ratios, "%.2f") if ratios and tool != "floor" else "-"))
    for r, x in sorted(by_run.items()):
        if x["note"]:
            print("  run %d: %s" % (r, x["note"]))
print("(drops and backlog: the largest of the runs; counted/sent summed over the runs, tolleth's\n"
      " counted the frames its text log bills: every second one, the alternation)")
SUMMARY
ns_done
