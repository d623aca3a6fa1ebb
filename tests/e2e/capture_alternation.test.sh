#!/usr/bin/env bash
# tolleth -r and the keyword alternation: on the bundled sample capture, no
# keyword and "alternation on" give the lines the example promises (every
# second IPv4 frame), "alternation off" bills every frame that passes the
# rules, as a reading of the capture file's own bytes totals them per host
# pair and protocol. A reread that switches it applies from the next frame.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"

examples=${TOLLMARK_SOURCE:?}/packaging/examples
totals="python3 $TOLLMARK_FIXTURES/pcap/totals.py"

# run NAME [KEYWORD LINE]: the sample capture under the sample configuration
# with that line added, started in $NS_WORK/NAME, where its text log goes.
run() {
  mkdir -p "$NS_WORK/$1"
  { cat "$examples/sample.conf"; [ -z "${2:-}" ] || printf '%s\n' "$2"; } >"$NS_WORK/$1.conf"
  cd "$NS_WORK/$1"
  ns_start "$1" "$TOLLETH" -c "$NS_WORK/$1.conf" -r "$examples/sample.pcap"
  cd "$OLDPWD"
  ns_wait_exit "$NS_PID" 30
  ns_expect_eq "$1: status 0" "$NS_STATUS" 0
}

# Frames, bytes towards and away from the served host, per protocol and
# host pair, summed over the records of the text log.
billed() {
  awk -F'\t' '{ k = $3 " " $4 " " $6; n[k] += $8; i[k] += $9; o[k] += $10 }
              END { for (k in n) print k, n[k], i[k], o[k] }' "$1" | sort
}

run none
ns_expect_eq "no keyword: the example's lines" "$(cat "$NS_WORK/none/traffic.log")" \
  "$(cat "$examples/sample.expected")"
ns_check "no keyword: nothing echoed" sh -c "! grep -qF 'config: set alternation' '$NS_SYSLOG'"

ns_log_mark
run on "alternation on"
ns_expect_eq "on: the example's lines" "$(cat "$NS_WORK/on/traffic.log")" \
  "$(cat "$examples/sample.expected")"
ns_check "on: echoed" ns_log_has "config: set alternation to on"

ns_log_mark
run off "Alternation OFF"
ns_check "off: echoed" ns_log_has "config: set alternation to off"
truth=$($totals "$examples/sample.pcap" 10.0.0.0/24 | sort)
ns_expect_eq "off: every frame of the capture billed" "$(billed "$NS_WORK/off/traffic.log")" "$truth"
# The truth is the whole capture, not a half of it.
ns_expect_eq "off: 32 frames in all" "$(echo "$truth" | awk '{ n += $4 } END { print n }')" 32

# A value that is neither on nor off stops the start with its line.
ns_log_mark
mkdir -p "$NS_WORK/bad"
{ cat "$examples/sample.conf"; echo "alternation none"; } >"$NS_WORK/bad.conf"
cd "$NS_WORK/bad"
ns_start bad "$TOLLETH" -c "$NS_WORK/bad.conf" -r "$examples/sample.pcap"
cd "$OLDPWD"
ns_wait_exit "$NS_PID" 30
ns_expect_eq "bad value: status 1" "$NS_STATUS" 1
ns_check "bad value: its line named" ns_log_has "config file: alternation needs on or off in line 14"
ns_check "bad value: nothing written" test ! -s "$NS_WORK/bad/traffic.log"

# A reread from on to off in the middle of a file: the frames before it are
# billed every second one, those after it every one. The frames come through
# a pipe in two parts, with SIGHUP sent in between; the agent takes the
# signal at the ticks that the gap in capture time brings, before the frame
# after the gap.
flush_fresh
flush_config debug 260 flush 1
# The outside frame at second 3 brings the first tick, whose statistics line
# shows the four frames before it counted.
frames_pcap "$NS_WORK/first.pcap" <<'FRAMES'
0 10.0.0.9 8.8.8.8 udp 1 2 len=50 count=4
3 9.9.9.9 1.1.1.1 udp 1 2 len=40
FRAMES
frames_pcap "$NS_WORK/second.pcap" <<'FRAMES'
10 10.0.0.9 8.8.8.8 udp 1 2 len=70 count=4
FRAMES
mkfifo "$NS_WORK/feed"
ns_start reread sh -c "exec '$TOLLETH' -r - <'$NS_WORK/feed'"
agent=$NS_PID
exec 3>"$NS_WORK/feed"
cat "$NS_WORK/first.pcap" >&3
counted() { grep -qF " ip:4 " "$DEBUG_LOG" 2>/dev/null; }
ns_check "reread: the first part counted" _ns_poll 10 counted
flush_config debug 260 flush 1 alternation off
ns_log_mark
kill -HUP "$agent"
tail -c +25 "$NS_WORK/second.pcap" >&3
exec 3>&-
ns_wait_exit "$agent" 30
ns_expect_eq "reread: status 0" "$NS_STATUS" 0
ns_check "reread: switched off" ns_log_has "config: set alternation to off"
ns_expect_eq "reread: two of the first four frames, all of the last four" \
  "$(awk -F'\t' '{ n += $8; b += $10 } END { print n, b }' "$TEXT_LOG")" "6 380"

ns_done
