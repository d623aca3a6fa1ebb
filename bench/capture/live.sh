#!/usr/bin/env bash
# Live capture benchmark: a capture replayed by tcpreplay at full speed into
# a veth pair inside a network namespace of its own, with tolleth and then
# pmacctd on the receiving end in turn. For each: frames sent, frames the
# capture received and counted, and what the kernel dropped (the capture
# socket's own count, and the receive backlog's from /proc/net/softnet_stat).
#
#   bench/capture/live.sh [FRAMES [SENDERS]]
#
# (root; a -DTOLLMARK_BENCH=ON build in build-bench/). SENDERS tcpreplay
# processes (default 1) replay the capture at once, for a higher rate.
#
# Everything runs in the namespaces of tests/lib/ns.sh: no frame leaves them.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
export TOLLMARK_E2E_WORK=${TOLLMARK_E2E_WORK:-$source_dir}
. "$source_dir/tests/lib/ns.sh"
ns_enter "$@"

bin=${TOLLMARK_BENCH_BIN:-$source_dir/build-bench/bin}
frames=${1:-1000000}
senders=${2:-1}
for tool in tcpreplay pmacctd; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
"$bin/gen_capture" uniform "$frames" "$NS_WORK/replay.pcap" || exit 1
ns_veth tx0 rx0 || exit 1

backlog_drops() {  # second column of softnet_stat, summed over the CPUs
  local total=0 col
  while read -r _ col _; do total=$(( total + 16#$col )); done </proc/net/softnet_stat
  echo "$total"
}

# NAME: sends the capture on tx0 from $senders tcpreplay processes at once;
# prints the frames sent and the sum of their rates.
replay() {
  local k pids=()
  for (( k = 0; k < senders; k++ )); do
    tcpreplay --topspeed -i tx0 "$NS_WORK/replay.pcap" >"$NS_WORK/$1.replay.$k" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}"
  cat "$NS_WORK/$1".replay.* | awk '
    /Actual:/ { sent += $2 }
    /Rated:/ { for (i = 1; i <= NF; i++) if ($(i+1) ~ /^pps/) rate += $i }
    END { printf "%d %.0f\n", sent, rate }'
}

# Polls CMD (which prints a number) every 1.5 seconds, longer than tolleth's
# flush interval of 1 s, until two readings agree; at most 90 s.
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

# --- tolleth -----------------------------------------------------------------
ns_config <<CONF
logfile $NS_WORK/traffic.log
dumpfile $NS_WORK/traffic.dump
debugfile $NS_WORK/debug.log
debug 384
writemode file
headers eth 14 1
segment 10.0.0.0 255.0.0.0
device rx0
flush 1
CONF
debug_has() { grep -qF -- "$1" "$NS_WORK/debug.log" 2>/dev/null; }
tolleth_ip() { grep -o ' ip:[0-9]*' "$NS_WORK/debug.log" | tail -n 1 | cut -d: -f2; }

ns_start tolleth "$bin/tolleth" -D
agent=$NS_PID
_ns_poll 10 debug_has "rx0 set to promiscous mode" || { echo "tolleth did not start"; exit 1; }
before=$(backlog_drops)
read -r t_sent t_rate < <(replay tolleth)
t_counted=$(settle tolleth_ip)
t_backlog=$(( $(backlog_drops) - before ))
ns_stop "$agent" TERM 60
read -r t_recv t_drop < <(sed -n 's/.*capture: \([0-9]*\) frames received, \([0-9]*\) dropped by the kernel.*/\1 \2/p' \
  "$NS_WORK/debug.log" | tail -n 1)

# --- pmacctd -----------------------------------------------------------------
cat >"$NS_WORK/pmacctd.conf" <<CONF
daemonize: false
pcap_interface: rx0
aggregate: src_host,dst_host,proto
plugins: print
print_output: csv
print_output_file: $NS_WORK/pmacct.csv
print_output_file_append: true
print_refresh_time: 60
plugin_pipe_size: 10240000
plugin_buffer_size: 102400
CONF
ns_start pmacctd pmacctd -f "$NS_WORK/pmacctd.conf"
pm=$NS_PID
pm_started() { grep -q "link type is" "$NS_WORK/pmacctd.err" "$NS_WORK/pmacctd.out" 2>/dev/null; }
_ns_poll 20 pm_started || { echo "pmacctd did not start"; exit 1; }
sleep 1  # pmacctd opens the interface after its start line; nothing else tells
before=$(backlog_drops)
read -r p_sent p_rate < <(replay pmacctd)
pm_stats() {
  kill -USR1 "$pm"
  sleep 0.2
  grep -o 'received_packets=[0-9]* dropped_packets=[0-9]*' "$NS_WORK/pmacctd.err" "$NS_WORK/pmacctd.out" \
    2>/dev/null | tail -n 1 | sed 's/.*received_packets=\([0-9]*\) dropped_packets=\([0-9]*\)/\1 \2/'
}
read -r p_recv p_drop < <(settle pm_stats)
p_backlog=$(( $(backlog_drops) - before ))
ns_stop "$pm" INT 60
p_counted=$(awk -F, 'NR > 1 { n += $4 } END { print n + 0 }' "$NS_WORK/pmacct.csv" 2>/dev/null)

printf '\n%d frames replayed at full speed by %d tcpreplay into a veth pair\n' "$frames" "$senders"
printf '%-8s %9s %10s %9s %9s %11s %14s\n' tool sent "rate pps" received counted "socket drop" "backlog drop"
printf '%-8s %9s %10s %9s %9s %11s %14s\n' tolleth "$t_sent" "$t_rate" "$t_recv" "$t_counted" "$t_drop" "$t_backlog"
printf '%-8s %9s %10s %9s %9s %11s %14s\n' pmacctd "$p_sent" "$p_rate" "$p_recv" "$p_counted" "$p_drop" "$p_backlog"
ns_done
