#!/usr/bin/env bash
# tolleth -r over a capture file in text-log mode: the lines written follow
# from the frames (the alternation, direction, label, counts and bytes), the
# flushes fall on the ticks of capture time, and the stop writes the rest.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"

# Seconds after 2024-03-01 12:00:00 UTC. Only every second IPv4
# frame is counted; frames of other types do not take a turn, frames outside
# the served network do.
frames_pcap "$NS_WORK/frames.pcap" <<'FRAMES'
0 10.0.0.1 8.8.8.8 tcp 1025 80 len=100
0 10.0.0.1 8.8.8.8 tcp 1025 80 len=200
1 arp
1 8.8.8.8 10.0.0.1 tcp 80 1025 len=300
1 8.8.8.8 10.0.0.1 tcp 80 1025 len=400
2 1.1.1.1 10.0.0.2 udp 53 999 len=60
2 1.1.1.1 10.0.0.2 udp 53 999 len=70
2 10.0.0.3 9.9.9.9 icmp 0 0 len=84
2 192.168.1.1 192.168.1.2 tcp 1 2 len=500
2 10.0.0.3 9.9.9.9 icmp 0 0 len=90
2 10.0.0.3 9.9.9.9 icmp 0 0 len=96
3 10.0.0.4 5.5.5.5 47 0 0 len=40
3 10.0.0.4 5.5.5.5 47 0 0 len=40
12 10.0.0.5 6.6.6.6 tcp 4000 443 len=900
12 10.0.0.5 6.6.6.6 tcp 4000 443 len=1000
FRAMES

# The flush at second 11 writes the four records idle for more than 5
# seconds in bucket order; the stop, at second 12, writes the last one. The
# written-at column is capture time too: whole lines, the same on every run.
expected=$(printf '%s\n' \
  $'20240301120002\t20240301120011\t17\t10.0.0.2\t0\t1.1.1.1\t0\t1\t70\t0\teth0\tunknown\t10.0.0.0/8' \
  $'20240301120003\t20240301120011\t47\t10.0.0.4\t0\t5.5.5.5\t0\t1\t0\t40\teth0\tunknown\t10.0.0.0/8' \
  $'20240301120001\t20240301120011\t6\t10.0.0.1\t0\t8.8.8.8\t0\t2\t400\t200\teth0\tunknown\t10.0.0.0/8' \
  $'20240301120002\t20240301120011\t1\t10.0.0.3\t0\t9.9.9.9\t0\t1\t0\t96\teth0\tunknown\t10.0.0.0/8' \
  $'20240301120012\t20240301120012\t6\t10.0.0.5\t0\t6.6.6.6\t0\t1\t0\t1000\teth0\tunknown\t10.0.0.0/8')

for mode in file FILE File; do
  flush_fresh
  flush_config writemode "$mode"
  ns_start "run-$mode" "$TOLLETH" -r "$NS_WORK/frames.pcap"
  ns_wait_exit "$NS_PID" 60
  ns_expect_eq "writemode $mode: every record written, status 0" "$NS_STATUS" "0"
  ns_expect_eq "writemode $mode: lines as the frames imply" "$(cat "$TEXT_LOG")" "$expected"
  ns_check "writemode $mode: no dump file left" test ! -e "$DUMP"
  ns_check "writemode $mode: no spool" test ! -e "$SPOOL"
  ns_expect_eq "writemode $mode: no marker left" "$(markers)" ""
done

# The flushes as the debug log tells them: the first tick flushes with
# nothing idle yet, the one at second 11 writes four, the stop the rest.
ns_expect_eq "splits of the three flushes" \
  "$(cut -d' ' -f3- "$DEBUG_LOG" | grep -F 'Split into')" \
"[MISC ] Split into 1 [hold] and 0 [write] = 1 [total] entries
[MISC ] Split into 0 [hold] and 4 [write] = 4 [total] entries
[MISC ] Split into 0 [hold] and 1 [write] = 1 [total] entries"
ns_expect_eq "each flush wrote through a writer child" \
  "$(debug_count '[STATE] parent: synchronized with write child')" "3"
ns_expect_eq "each writer reported its records" \
  "$(cut -d' ' -f3- "$DEBUG_LOG" | grep -F 'write process finished')" \
"[STATE] write process finished, 0 records saved 
[STATE] write process finished, 4 records saved 
[STATE] write process finished, 1 records saved "
# With a text log the dump shows only the records still collecting (no
# reader adds it to a database): at second 11 and at the stop there were none.
ns_expect_eq "the stop's flush found the dump empty" \
  "$(debug_count '[STATE] dump process finished, dump empty')" "2"

# The first flush already opens (and so creates) the log, with nothing in it.
flush_fresh
flush_config
frames_pcap "$NS_WORK/one.pcap" <<'FRAMES'
0 10.0.0.1 8.8.8.8 tcp 1 2 len=60
FRAMES
ns_start empty "$TOLLETH" -r "$NS_WORK/one.pcap"
ns_wait_exit "$NS_PID" 30
ns_expect_eq "no record counted: status 0" "$NS_STATUS" "0"
ns_check "the log file was created" test -f "$TEXT_LOG"
ns_expect_eq "and holds nothing" "$(wc -c <"$TEXT_LOG")" "0"

# The bundled example of the README's main job gives the lines it promises.
examples=${TOLLMARK_SOURCE:?}/packaging/examples
# Its files go into the directory it is started in.
mkdir -p "$NS_WORK/example"
cd "$NS_WORK/example"
ns_start example "$TOLLETH" -c "$examples/sample.conf" -r "$examples/sample.pcap"
ns_wait_exit "$NS_PID" 30
cd "$OLDPWD"
ns_expect_eq "example: status 0" "$NS_STATUS" "0"
ns_expect_eq "example: the expected lines, whole" "$(cat "$NS_WORK/example/traffic.log")" \
  "$(cat "$examples/sample.expected")"
ns_check "example: the capture file is the one its frame list describes" \
  cmp -s "$examples/sample.pcap" <($FRAMES pcap /dev/stdout "$examples/sample.frames")

ns_done
