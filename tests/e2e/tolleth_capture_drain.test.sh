#!/usr/bin/env bash
# What the kernel already holds for tolleth's capture is billed, not lost,
# at a stop and at every reopen: a burst followed at once by SIGTERM, ten
# rereads of the configuration during steady traffic, and reopens between
# bursts. The output holds every registered frame's bytes exactly, and the
# kernel's counts at the stop are the sum over every handle the agent had.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"

STREAM="python3 $TOLLMARK_FIXTURES/pcap/stream.py"
ns_veth tm0 tm1 && ns_peer peer tm1 || { ns_fail "veth pair"; ns_done; }
stream() { ip netns exec peer $STREAM tm1 "$@"; }

# The text log summed per host pair, in the columns of stream.py's truth.
billed() {
  awk -F'\t' '{ k = $3 "\t" $4 "\t" $6; c[k] += $8; i[k] += $9; o[k] += $10 }
    END { for (k in c) print k "\t" c[k] "\t" i[k] "\t" o[k] }' "$TEXT_LOG" | LC_ALL=C sort
}
truth() { cat "$@" | LC_ALL=C sort; }
# The numbers of the stop's line and of every closed handle's line.
stop_line() { sed -n 's/.*\] capture: \([0-9]*\) frames received, \([0-9]*\) dropped by the kernel, \([0-9]*\) by the interface$/\1 \2 \3/p' "$DEBUG_LOG"; }
handle_sums() {
  sed -n 's/.*\] capture on tm0 closed: \([0-9]*\) frames received, \([0-9]*\) dropped by the kernel, \([0-9]*\) by the interface$/\1 \2 \3/p' \
    "$DEBUG_LOG" | awk '{ r += $1; d += $2; i += $3; n++ } END { print r + 0, d + 0, i + 0, n + 0 }'
}
last_ip() { grep -F '[STATS] ignored:' "$DEBUG_LOG" | tail -n 1 | sed -n 's/.* ip:\([0-9]*\) .*/\1/p'; }
handovers() { debug_count_prefix "[MISC ] capture handed over on tm0:"; }
debug_count_prefix() { cut -d' ' -f3- "$DEBUG_LOG" 2>/dev/null | grep -cF -- "$1"; }
at_least() { [ "$("$1")" -ge "$2" ]; }

start_agent() {
  flush_fresh
  flush_config device tm0 flush 1 fdelay 2 debug 388
  ns_start agent "$TOLLETH" -D
  agent=$NS_PID
  ns_check "$1: capture open" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10
}

# --- a burst, then SIGTERM at once --------------------------------------------

start_agent burst
sent=$(stream 3000 --truth "$NS_WORK/burst.truth")
kill -TERM "$agent"
ns_wait_exit "$agent" 30
ns_expect_eq "burst: frames sent" "$sent" 6000
ns_expect_eq "burst: stopped with status 1" "$NS_STATUS" 1
ns_check "burst: the stop read the capture" \
  grep -qE '\[MISC \] [0-9]+ frames read from the capture at the stop in [0-9]+ ms$' "$DEBUG_LOG"
ns_expect_eq "burst: every frame counted" "$(last_ip)" 6000
ns_expect_eq "burst: every registered frame billed" "$(billed)" "$(truth "$NS_WORK/burst.truth")"
ns_expect_eq "burst: the kernel's counts" "$(stop_line)" "6000 0 0"
grep -F 'frames read from the capture at the stop' "$DEBUG_LOG" | sed 's/^/# burst: /'

# --- frames that came while the agent was stopped ---------------------------------

# Signals are handled before the capture is read: after SIGCONT the stop
# comes first, and only its own read of the capture finds the frames.
start_agent stopped
kill -STOP "$agent"
stream 1000 --truth "$NS_WORK/stopped.truth" >/dev/null
kill -TERM "$agent"
kill -CONT "$agent"
ns_wait_exit "$agent" 30
ns_expect_eq "stopped: status 1" "$NS_STATUS" 1
ns_check "stopped: the stop read every frame" \
  grep -qE '\[MISC \] 2000 frames read from the capture at the stop in [0-9]+ ms$' "$DEBUG_LOG"
ns_expect_eq "stopped: every registered frame billed" "$(billed)" "$(truth "$NS_WORK/stopped.truth")"

# --- a stop in the middle of a flood ends --------------------------------------------

start_agent flood
ns_start flood ip netns exec peer $STREAM tm1 500000
flood=$NS_PID
flooding() { [ "$(last_ip)" -gt 0 ] 2>/dev/null; }
ns_check "flood: frames counted" _ns_poll 20 flooding
ns_check "flood: still flowing at the stop" kill -0 "$flood"
ns_stop "$agent" TERM 30
ns_expect_eq "flood: the stop ended with status 1" "$NS_STATUS" 1
ns_check "flood: the stop read the capture within its bound" \
  grep -qE '\[MISC \] [0-9]+ frames read from the capture at the stop in [0-9]+ ms$' "$DEBUG_LOG"
ip=$(last_ip)
written=$(awk -F'\t' '{ n += $8 } END { print n + 0 }' "$TEXT_LOG")
ns_expect_eq "flood: every counted frame written" "$written" "$(( ip / 2 ))"
echo "# flood: $ip frames counted before the stop ended"
grep -F 'frames read from the capture at the stop' "$DEBUG_LOG" | sed 's/^/# flood: /'
ns_stop "$flood" TERM 10

# --- ten rereads during steady traffic ------------------------------------------

start_agent reread
# 5,000 frames a second for 20 seconds.
ns_start stream ip netns exec peer $STREAM tm1 50000 --rate 5000 --truth "$NS_WORK/steady.truth"
sender=$NS_PID
flushes() { debug_count_prefix "[STATS] capture so far:"; }
for n in 1 2 3 4 5 6 7 8 9 10; do
  # One flush between two rereads.
  seen=$(flushes)
  ns_check "reread $n: a flush first" _ns_poll 10 at_least flushes $(( seen + 1 ))
  kill -HUP "$agent"
  ns_check "reread $n: handed over" _ns_poll 10 at_least handovers "$n"
done
ns_check "the rereads came while the frames flowed" kill -0 "$sender"
ns_wait_exit "$sender" 60
ns_expect_eq "reread: frames sent" "$(cat "$NS_WORK/stream.out")" 100000
ns_check "reread: no reread stopped at the time limit" \
  test "$(debug_count_prefix 'stopped at the time limit')" -eq 0
ns_stop "$agent" TERM 30
ns_expect_eq "reread: stopped with status 1" "$NS_STATUS" 1
ns_expect_eq "reread: every frame counted once" "$(last_ip)" 100000
ns_expect_eq "reread: every registered frame billed once" "$(billed)" "$(truth "$NS_WORK/steady.truth")"
read -r received dropped if_dropped <<<"$(stop_line)"
read -r sum_received sum_dropped sum_if_dropped handles <<<"$(handle_sums)"
ns_expect_eq "reread: eleven handles" "$handles" 11
ns_expect_eq "reread: the stop's counts are the handles' sum" \
  "$received $dropped $if_dropped" "$sum_received $sum_dropped $sum_if_dropped"
ns_expect_eq "reread: nothing dropped" "$dropped $if_dropped" "0 0"
# Frames that came while two handles were open reached both.
ns_check "reread: every frame received" test "$received" -ge 100000
echo "# reread: $received frames received over $handles handles for 100000 sent"
grep -F '[MISC ] capture handed over' "$DEBUG_LOG" | sed 's/^/# /'

# --- reopens between bursts --------------------------------------------------------

start_agent reopen
: >"$NS_WORK/reopen.truth"
round=0
for sig in ABRT HUP ABRT HUP; do
  round=$(( round + 1 ))
  stream 500 --first $(( round * 1000 )) --truth "$NS_WORK/reopen.$round" >/dev/null
  kill -"$sig" "$agent"
  ns_check "reopen $round (SIG$sig): handed over" _ns_poll 10 at_least handovers "$round"
done
# The flush after the last reopen counts the frames of the handles before it.
ns_check "reopen: the flush line sums the closed handles" \
  ns_wait_debug "[STATS] capture so far: 4000 frames received, 0 dropped by the kernel, 0 by the interface" 10
stream 500 --first 5000 --truth "$NS_WORK/reopen.5" >/dev/null
ns_stop "$agent" TERM 30
ns_expect_eq "reopen: stopped with status 1" "$NS_STATUS" 1
ns_expect_eq "reopen: every registered frame billed" "$(billed)" "$(truth "$NS_WORK"/reopen.[1-5])"
ns_expect_eq "reopen: the kernel received every frame sent, once" "$(stop_line)" "5000 0 0"
ns_expect_eq "reopen: the sum over the five handles" "$(handle_sums)" "5000 0 0 5"

ns_done
