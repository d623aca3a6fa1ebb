#!/usr/bin/env bash
# What a stop and what rereads of the configuration cost in billed traffic,
# for one tolleth build or several side by side, on a veth pair inside a
# network namespace of its own:
#
#   bench/capture/drain.sh [-p PAIRS] [-n STEADY] [-r RATE] [TOLLETH...]
#
# (root; default TOLLETH: build-bench/bin/tolleth).
#   burst   PAIRS host pairs (default 3000), two frames each at full speed,
#           SIGTERM 50 ms after the last: the records written.
#   reread  STEADY host pairs (default 25,000) at RATE frames a second
#           (default 3000; the traffic should last beyond 16 s), ten
#           SIGHUPs 1.5 s apart while they flow: frames counted against
#           frames sent (lost or doubled), pairs billed exactly, and the
#           kernel's counts at the stop.
# A lost frame per reopen at RATE is 1/RATE seconds without capture; the
# hand-over lines of the debug log (level MISC) give how long the new
# handle took to open and the old one to be read to the cut.
#
# Everything runs in the namespaces of tests/lib/ns.sh: no frame leaves them.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
. "$source_dir/tests/lib/ns.sh"
ns_enter "$@"

pairs=3000
steady=25000
rate=3000
while getopts p:n:r: opt; do
  case $opt in
    p) pairs=$OPTARG ;;
    n) steady=$OPTARG ;;
    r) rate=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $(( OPTIND - 1 ))
[ $# -gt 0 ] || set -- "$source_dir/build-bench/bin/tolleth"
stream="python3 $source_dir/tests/fixtures/pcap/stream.py"

ns_veth tx0 rx0 || exit 1
ns_peer peer tx0 || exit 1
log=$NS_WORK/traffic.log
debug=$NS_WORK/debug.log

debug_has() { grep -qF -- "$1" "$debug" 2>/dev/null; }
start() {
  rm -f "$log" "$debug" "$NS_WORK"/traffic.dump* /var/run/tolleth.pid
  ns_config <<CONF
logfile $log
dumpfile $NS_WORK/traffic.dump
debugfile $debug
debug 388
writemode file
headers eth 14 1
segment 10.0.0.0 255.0.0.0
device rx0
flush 1
fdelay 2
CONF
  ns_start tolleth "$1" -D
  agent=$NS_PID
  _ns_poll 10 debug_has "rx0 set to promiscous mode" || { echo "tolleth did not start"; exit 1; }
}
billed() {
  awk -F'\t' '{ k = $3 "\t" $4 "\t" $6; c[k] += $8; i[k] += $9; o[k] += $10 }
    END { for (k in c) print k "\t" c[k] "\t" i[k] "\t" o[k] }' "$log" 2>/dev/null | LC_ALL=C sort
}
counted() { grep -F '[STATS] ignored:' "$debug" | tail -n 1 | sed -n 's/.* ip:\([0-9]*\) .*/\1/p'; }
kernel() {
  sed -n 's/.*\] capture: \([0-9]*\) frames received, \([0-9]*\) dropped by the kernel.*/\1 \2/p' "$debug" | tail -n 1
}
exact() { LC_ALL=C comm -12 <(billed) <(LC_ALL=C sort "$1") | wc -l; }
mean_ms() {  # mean of the numbers before " ms" after WORDS in the hand-over lines
  grep -F 'capture handed over' "$debug" | sed -n "s/.*$1 \([0-9]*\) ms.*/\1/p" |
    awk '{ s += $1; n++ } END { if (n) printf "%.0f", s / n; else printf "-" }'
}

printf '%-40s %6s %8s %8s %8s %8s %10s %9s %7s %7s\n' build test sent counted pairs exact "recv" dropped open_ms cut_ms
for tolleth in "$@"; do
  name=$(basename "$(dirname "$(dirname "$tolleth")")")/$(basename "$tolleth")

  start "$tolleth"
  sent=$(ip netns exec peer $stream tx0 "$pairs" --truth "$NS_WORK/burst.truth")
  sleep 0.05
  kill -TERM "$agent"
  ns_wait_exit "$agent" 60
  read -r recv drop <<<"$(kernel)"
  printf '%-40s %6s %8s %8s %8s %8s %10s %9s %7s %7s\n' "$name" burst "$sent" "$(counted)" \
    "$(billed | wc -l)/$pairs" "$(exact "$NS_WORK/burst.truth")" "${recv:--}" "${drop:--}" - -

  start "$tolleth"
  ns_start stream ip netns exec peer $stream tx0 "$steady" --rate "$rate" --truth "$NS_WORK/steady.truth"
  sender=$NS_PID
  sleep 1
  for n in 1 2 3 4 5 6 7 8 9 10; do
    kill -HUP "$agent"
    sleep 1.5
  done
  ns_wait_exit "$sender" 120
  sent=$(cat "$NS_WORK/stream.out")
  ns_stop "$agent" TERM 60
  read -r recv drop <<<"$(kernel)"
  printf '%-40s %6s %8s %8s %8s %8s %10s %9s %7s %7s\n' "$name" reread "$sent" "$(counted)" \
    "$(billed | wc -l)/$steady" "$(exact "$NS_WORK/steady.truth")" "${recv:--}" "${drop:--}" \
    "$(mean_ms 'open after')" "$(mean_ms 'to the cut')"
done
ns_done
