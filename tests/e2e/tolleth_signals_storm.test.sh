#!/usr/bin/env bash
# A storm of operator signals while frames flow: the agent never blocks for
# good, leaves no child unreaped, and still stops cleanly with every record
# it counted written.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"

ns_veth tm0 tm1 && ns_peer peer tm1 || { ns_fail "veth pair"; ns_done; }

flush_fresh
flush_config device tm0 flush 1 fdelay 2 debug 128
ns_start agent "$TOLLETH" -D
agent=$NS_PID
ns_check "capture open" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10

# Eight rounds of the same 5000 frames.
FRAME_COUNT=40000
flood_list 5000 >"$NS_WORK/flood.list"
ns_start flood ip netns exec peer bash -c \
  "for round in 1 2 3 4 5 6 7 8; do $FRAMES send tm1 '$NS_WORK/flood.list' || exit 1; done"
flood=$NS_PID

# Operator signals, and a few the agent only logs or that carry no meaning
# from outside (a stray SIGALRM is one more tick, a stray SIGCHLD reaps nothing).
storm=(USR1 USR2 WINCH TSTP CONT HUP ABRT PIPE QUIT ALRM CHLD URG TTIN TTOU)
# The storm lasts as long as the frames flow.
sent=0
while kill -0 "$flood" 2>/dev/null && [ "$sent" -lt 5000 ]; do
  kill -"${storm[RANDOM % ${#storm[@]}]}" "$agent" 2>/dev/null || break
  sent=$(( sent + 1 ))
done
echo "# $sent signals sent while the frames flowed"
ns_check "a few thousand signals" test "$sent" -ge 2000
ns_check "the agent survived the storm" kill -0 "$agent"
ns_wait_exit "$flood" 120
ns_expect_eq "the frames were sent" "$NS_STATUS" "0"

# Writing on again, statistics on, then one more flush that reaps as it goes.
kill -CONT "$agent"
flush_config device tm0 flush 1 fdelay 2 debug 388
mark=$(wc -l <"$DEBUG_LOG")
kill -HUP "$agent"
flushes_since() { tail -n "+$(( mark + 1 ))" "$DEBUG_LOG" | grep -cF '[STATE] done freeing'; }
two_flushes() { [ "$(flushes_since)" -ge 2 ]; }
ns_check "flushes run after the storm" _ns_poll 20 two_flushes
zombies() { ps -o stat= --ppid "$agent" | grep -c '^Z' || true; }
no_zombies() { [ "$(zombies)" -eq 0 ]; }
ns_check "no child left unreaped" _ns_poll 10 no_zombies

ns_log_mark
ns_stop "$agent" TERM 120
ns_expect_eq "stop: status 1" "$NS_STATUS" "1"
ns_check "stop: terminating line" ns_log_has "net accounting daemon terminating (15)"
ns_check "stop: pid file gone" test ! -e "$PID_FILE"
ns_check "stop: nothing spooled" test ! -e "$SPOOL"
ns_expect_eq "stop: no marker left" "$(markers)" ""
ns_expect_eq "stop: no process left" "$(pgrep -x tolleth)" ""

# Every second IPv4 frame is counted; what the capture took in is in the
# last statistics line, and every counted frame must be in the log.
stats=$(grep -F '[STATS] ignored:' "$DEBUG_LOG" | tail -n 1)
ip=$(sed -n 's/.* ip:\([0-9]*\) .*/\1/p' <<<"$stats")
dropped=$(sed -n 's/.* dropped:\([0-9]*\)$/\1/p' <<<"$stats")
echo "# $ip of $FRAME_COUNT frames captured"
ns_check "frames were captured" test "${ip:-0}" -gt 0
# A reopen reads the old handle up to the moment the new one took over.
ns_expect_eq "every frame captured once, across every reopen" "$ip" "$FRAME_COUNT"
ns_expect_eq "none dropped by a busy table" "$dropped" "0"
written=$(awk -F'\t' '{ n += $8 } END { print n + 0 }' "$TEXT_LOG")
ns_expect_eq "every counted frame written" "$written" "$(( ip / 2 ))"

ns_done
