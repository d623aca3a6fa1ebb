#!/usr/bin/env bash
# A flood of distinct host pairs past maxrecords through tolleth -r: 5,010
# pairs over 50 seconds of capture time against a bound of 1,000. The table
# is flushed at once each time it fills, the records silent longest first,
# though fdelay would write none; the agent reads on, every dump holds at
# most the bound, and the text log sums to exactly the frames counted.
#
# The capture comes through a pipe one second at a time; after each second
# the test waits until tolleth waits for more and its children are done,
# and reads the dump file as the last flush left it. Writing is paused
# (SIGTSTP) for ten of the seconds: the table then grows past the bound,
# nothing is dropped, and the early flush follows the SIGCONT.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"

BOUND=1000
SECONDS_OF_TRAFFIC=50

# Second s: 100 new subscribers of 10.1.0.0/16 each exchange two frames
# with a remote host, and during the first half ten steady pairs of
# 10.9.0.0/24 do too. The alternation counts every second frame: one of
# each pair of frames.
awk -v secs="$SECONDS_OF_TRAFFIC" 'BEGIN {
  for (s = 0; s < secs; s++) {
    for (j = 0; j < 100; j++) {
      i = s * 100 + j
      local = sprintf("10.1.%d.%d", int(i / 250), 1 + i % 250)
      remote = sprintf("198.51.100.%d", 1 + j % 50)
      t = sprintf("%d.%03d", s, j * 9)
      sent = t " " local " " remote " tcp 40000 443 len=" (60 + i % 900)
      got = t " " remote " " local " tcp 443 40000 len=" (100 + (i * 7) % 1300)
      if (i % 3) print sent "\n" got
      else print got "\n" sent
    }
    if (s < secs / 2)
      for (k = 1; k <= 10; k++) {
        t = sprintf("%d.950", s)
        print t, "10.9.0." k, "203.0.113." k, "udp", 5000, 53, "len=" (70 + k + s)
        print t, "203.0.113." k, "10.9.0." k, "udp", 53, 5000, "len=" (200 + k * s)
      }
  }
}' >"$NS_WORK/flood.frames"

# One capture file per second of traffic, the file header only in the first.
python3 - "$TOLLMARK_FIXTURES/pcap" "$NS_WORK/flood.frames" "$NS_WORK/part" <<'PARTS'
import sys
sys.path.insert(0, sys.argv[1])
import craft
frames = list(craft.parse(open(sys.argv[2])))
for s in sorted({int(t) for t, _ in frames}):
    path = "%s.%02d.pcap" % (sys.argv[3], s)
    craft.write_pcap(path, [(t, f) for t, f in frames if int(t) == s])
    if s:
        data = open(path, "rb").read()[24:]
        open(path, "wb").write(data)
PARTS

# What the text log must sum to: per protocol, subscriber and remote host,
# the packets and the bytes in and out of the frames counted.
truth() {
  awk '{ n++; if (n % 2) next
         size = substr($7, 5)
         if ($2 ~ /^10\./) { key = $4 "\t" $2 "\t" $3; o[key] += size }
         else { key = $4 "\t" $3 "\t" $2; i[key] += size }
         c[key]++ }
       END { for (k in c) printf "%s\t%d\t%d\t%d\n", k, c[k], i[k], o[k] }' "$NS_WORK/flood.frames" |
    sed 's/^tcp/6/; s/^udp/17/' | sort
}
logged_sums() {
  awk -F'\t' '{ key = $3 "\t" $4 "\t" $6; c[key] += $8; i[key] += $9; o[key] += $10 }
       END { for (k in c) printf "%s\t%d\t%d\t%d\n", k, c[k], i[k], o[k] }' "$TEXT_LOG" | sort
}

# Writes a part into the pipe (descriptor 3) and waits until tolleth has
# taken all of it out.
feed() {
  python3 - "$1" <<'FEED'
import fcntl, os, struct, sys, termios, time
data = open(sys.argv[1], "rb").read()
while data:
    data = data[os.write(3, data):]
end = time.time() + 30
while time.time() < end:
    left = struct.unpack("i", fcntl.ioctl(3, termios.FIONREAD, b"\0" * 4))[0]
    if left == 0:
        sys.exit(0)
    time.sleep(0.01)
sys.exit(1)
FEED
}

# tolleth, with the pipe empty, waits for the next frame, and no child of it is still at work.
agent_idle() {
  local pid=$1 child state
  case "$(cat "/proc/$pid/wchan" 2>/dev/null)" in *pipe*) ;; *) return 1 ;; esac
  for child in $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do
    state=$(awk '{ print $3 }' "/proc/$child/stat" 2>/dev/null)
    [ -z "$state" ] || [ "$state" = Z ] || return 1
  done
  return 0
}
# The records the table held: the lines of the flush's bookkeeping, and of
# the records it handed to its writer, begin with '#'.
dump_lines() { if [ -e "$DUMP" ]; then grep -vc '^#' "$DUMP"; else echo 0; fi; }

flush_fresh
flush_config maxrecords "$BOUND" flush 1 fdelay 3600 debug 388
mkfifo "$NS_WORK/feed"
ns_start flood sh -c "exec '$TOLLETH' -r - <'$NS_WORK/feed'"
agent=$NS_PID
exec 3>"$NS_WORK/feed"

largest=0
over=()
second=0
for part in "$NS_WORK"/part.*.pcap; do
  case $second in
    10) kill -TSTP "$agent" ;;
    20) kill -CONT "$agent" ;;
  esac
  second=$((second + 1))
  if ! feed "$part" || ! _ns_poll 30 agent_idle "$agent"; then
    ns_fail "tolleth read $(basename "$part") and came back for more"
    break
  fi
  lines=$(dump_lines)
  [ "$lines" -gt "$largest" ] && largest=$lines
  [ "$lines" -gt "$BOUND" ] && over+=("$(basename "$part"): $lines")
done
exec 3>&-
ns_wait_exit "$agent" 60
ns_expect_eq "the agent read the whole flood and stopped with status 0" "$NS_STATUS" 0

ns_expect_eq "no dump after a second of the flood held more than $BOUND records" "${over[*]:-}" ""
ns_check "the dump held records while the flood went on ($largest at most)" test "$largest" -gt 500
saved=$(cut -d' ' -f3- "$DEBUG_LOG" | sed -n 's/^\[STATE\] dump process finished, \([0-9]*\) records saved$/\1/p')
ns_check "every dump child wrote its records" test -n "$saved"
ns_expect_eq "no dump child wrote more than $BOUND" "$(echo "$saved" | awk -v b="$BOUND" '$1 > b' | wc -l)" 0

early=$(ns_log_count "table full: ")
ns_check "the flood filled the table again and again ($early early flushes)" test "$early" -ge 10
ns_check "the first early flush, in the system log at warning" \
  ns_log_has "daemon.warning tolleth: table full: 1000 records reached maxrecords 1000, early flush of the"
ns_expect_eq "each early flush also in the debug log, once" \
  "$(grep -c '\[MISC \] table full: ' "$DEBUG_LOG")" "$early"
ns_expect_eq "the statistics count the early flushes" \
  "$(grep -F '[STATS] early flushes:' "$DEBUG_LOG" | tail -n 1 | sed 's/.*early flushes://')" "$early"
kept=$(sed -n 's/.*early flush of the \([0-9]*\) silent longest, \([0-9]*\) kept$/\1 \2/p' "$NS_SYSLOG")
ns_expect_eq "each early flush left at most three quarters of the bound" \
  "$(echo "$kept" | awk -v b="$BOUND" '$2 > b * 3 / 4 || $1 < 250' | wc -l)" 0

ns_check "writing paused held the flushes back" \
  grep -qF "flushing delayed (writing == 0, lck == 0, may_write == 0)" "$DEBUG_LOG"
ns_check "after the pause one early flush handed over a table past the bound" \
  test "$(echo "$kept" | awk '$1 + $2 > 1000' | wc -l)" -ge 1

truth >"$NS_WORK/expected"
logged_sums >"$NS_WORK/got"
ns_expect_eq "every pair of the flood in the text log" "$(wc -l <"$NS_WORK/got")" 5010
ns_check "the text log sums to the frames counted, pair by pair" diff -u "$NS_WORK/expected" "$NS_WORK/got"
ns_expect_eq "nothing dropped" "$(grep -F '[STATS] ignored:' "$DEBUG_LOG" | tail -n 1 | sed 's/.*dropped://')" 0
ns_check "the last dump child removed the dump file" ns_wait_no_file "$DUMP" 5

# With the bound lifted, the same flood stays in the table until the stop.
flush_fresh
flush_config maxrecords 0 flush 1 fdelay 3600 debug 388
cat "$NS_WORK"/part.*.pcap >"$NS_WORK/flood.pcap"
ns_start unbounded "$TOLLETH" -r "$NS_WORK/flood.pcap"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "maxrecords 0: status 0" "$NS_STATUS" 0
ns_expect_eq "maxrecords 0: no early flush" "$(ns_log_count 'table full: ')" 0
# The last dump before the stop: the pairs of every second but the last.
ns_expect_eq "maxrecords 0: the dumps grew with the flood" \
  "$(cut -d' ' -f3- "$DEBUG_LOG" | sed -n 's/^\[STATE\] dump process finished, \([0-9]*\) records saved$/\1/p' | sort -n | tail -n 1)" \
  4910
logged_sums >"$NS_WORK/got-unbounded"
ns_check "maxrecords 0: the same sums" diff -u "$NS_WORK/expected" "$NS_WORK/got-unbounded"

# --- live capture: the same bound on a veth ------------------------------------

# 3,000 new pairs in three parts of 1,000, each sent as fast as it goes:
# each part fills the table again. The ticks flush every second, but with
# an fdelay of an hour only the early flushes write. A part waits until the
# writer of the flush before it has ended: while a writer works no flush
# can start, so a burst that outran a slow writer would end in one early
# flush however often it filled the table.
ns_veth tm0 tm1 || { ns_fail "veth pair"; ns_done; }
ns_peer peer tm1 || { ns_fail "peer namespace"; ns_done; }
awk 'BEGIN {
  for (i = 0; i < 3000; i++) {
    local = sprintf("10.3.%d.%d", int(i / 250), 1 + i % 250)
    remote = sprintf("192.0.2.%d", 1 + i % 200)
    print 0, local, remote, "udp", 6000, 53, "len=" (80 + i % 700)
    print 0, remote, local, "udp", 53, 6000, "len=" (90 + (i * 3) % 1100)
  }
}' >"$NS_WORK/flood.frames"
split -l 2000 -d "$NS_WORK/flood.frames" "$NS_WORK/flood.part."
# The pid of the writer that early flush number $1 started, once that
# writer has logged its start (after making its marker in /tmp, which it
# removes as it ends); nothing before.
early_writer() {
  awk -v k="$1" '/\[MISC \] table full: / { if (++n == k) seen = 1; next }
    seen && match($0, /write process [0-9]+ forked/) {
      split(substr($0, RSTART, RLENGTH), w, " "); print w[3]; exit }' "$DEBUG_LOG"
}
early_writer_known() { [ -n "$(early_writer "$1")" ]; }
early_writer_ended() { [ ! -e "/tmp/tolleth.write.$(early_writer "$1")" ]; }
flush_fresh
flush_config device tm0 maxrecords "$BOUND" flush 1 fdelay 3600 debug 388
ns_start live "$TOLLETH" -D
agent=$NS_PID
ns_check "live: capture open" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10
part=0
for frames in "$NS_WORK"/flood.part.*; do
  part=$(( part + 1 ))
  ip netns exec peer $FRAMES send tm1 "$frames"
  ns_check "live: part $part filled the table" _ns_poll 15 early_writer_known "$part"
  ns_check "live: the writer of part $part ended" _ns_poll 30 early_writer_ended "$part"
done
ns_check "live: every frame read" ns_wait_grep "$DEBUG_LOG" " ip:6000 " 15
ns_check "live: the table filled and was flushed at once" ns_log_has "table full: "
ns_stop "$agent" TERM 60
ns_expect_eq "live: SIGTERM, status 1" "$NS_STATUS" 1
early=$(ns_log_count "table full: ")
ns_check "live: two early flushes or more ($early)" test "$early" -ge 2
truth >"$NS_WORK/expected-live"
logged_sums >"$NS_WORK/got-live"
ns_check "live: the text log sums to the frames counted" diff -u "$NS_WORK/expected-live" "$NS_WORK/got-live"

ns_done
