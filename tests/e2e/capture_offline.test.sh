#!/usr/bin/env bash
# tolleth -r: crafted capture files through the decoder, the accounting and
# the flush, with the agent clock in capture time, into the text log. The
# run stays in the foreground, writes no pid file (it can run beside a live
# agent) and ends with status 0 once every record is written.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

tolleth=$TOLLMARK_BIN/tolleth
craft=$TOLLMARK_FIXTURES/pcap/craft.py
export TZ=UTC

ns_config <<CONF
logfile $NS_WORK/traffic.log
dumpfile $NS_WORK/traffic.dump
debugfile $NS_WORK/debug.log
debug 256
writemode file
headers eth 14 1
segment 10.0.0.0 255.0.0.0
device eth0
flush 10
fdelay 5
CONF

# Whole lines: the second column, the time each line was written, is
# capture time as well.
logged() { cat "$NS_WORK/traffic.log"; }

python3 "$craft" pcap "$NS_WORK/basic.pcap" "$TOLLMARK_FIXTURES/pcap/basic.frames"
# A live agent's pid file: the run must neither need nor touch it.
echo 1 >/var/run/tolleth.pid
ns_start basic "$tolleth" -r "$NS_WORK/basic.pcap"
ns_wait_exit "$NS_PID" 30
ns_expect_eq "basic: status 0" "$NS_STATUS" 0
ns_expect_eq "basic: the records, flushed in capture time" "$(logged)" \
  "$(cat "$TOLLMARK_FIXTURES/pcap/basic.expected")"
ns_expect_eq "basic: another agent's pid file untouched" "$(cat /var/run/tolleth.pid)" 1
ns_check "basic: the last dump child removed the dump file" ns_wait_no_file "$NS_WORK/traffic.dump" 5
# Statistics of the final flush: 13 frames, one ARP, one local, one outside.
ns_check "basic: statistics" grep -qF "ignored: 1 netignored: 0 local:1 ip:10 " "$NS_WORK/debug.log"
ns_check "basic: per protocol" grep -qF "udp: 1 tcp:6 icmp:3 other:0" "$NS_WORK/debug.log"
ns_check "basic: the terminating line" ns_log_has "net accounting daemon terminating (0)"

# The same file twice gives the same lines: capture time, not the machine's
# speed, decides what each flush writes.
first=$(logged)
: >"$NS_WORK/traffic.log"
ns_start again "$tolleth" -r "$NS_WORK/basic.pcap"
ns_wait_exit "$NS_PID" 30
ns_expect_eq "again: status 0" "$NS_STATUS" 0
ns_expect_eq "again: the same lines" "$(logged)" "$first"

# A day without traffic in the middle: the gap is crossed without a tick
# for every second of it, and the two halves are written apart.
: >"$NS_WORK/traffic.log"
printf '%s\n' "0 10.0.0.9 8.8.8.8 udp 1 2 len=50 count=2" \
  "86400 10.0.0.9 8.8.8.8 udp 1 2 len=70 count=2" >"$NS_WORK/gap.frames"
python3 "$craft" pcap "$NS_WORK/gap.pcap" "$NS_WORK/gap.frames"
ns_start gap "$tolleth" -r "$NS_WORK/gap.pcap"
ns_wait_exit "$NS_PID" 30
ns_expect_eq "gap: status 0" "$NS_STATUS" 0
ns_expect_eq "gap: one record for each day, each written on its day" "$(logged | cut -f1,2,8-10)" \
  "$(printf '20240301120000\t20240301120011\t1\t0\t50\n20240302120000\t20240302120000\t1\t0\t70')"

# Standard input as the capture file.
: >"$NS_WORK/traffic.log"
ns_start stdin sh -c "exec '$tolleth' -r - <'$NS_WORK/basic.pcap'"
ns_wait_exit "$NS_PID" 30
ns_expect_eq "stdin: status 0" "$NS_STATUS" 0
ns_expect_eq "stdin: the same lines" "$(logged)" "$first"

# A configuration reread in the middle of a file goes on where the reading
# was: nothing is counted twice or skipped. The frames come through a pipe,
# in two parts, with SIGHUP sent in between.
: >"$NS_WORK/traffic.log"
sed 's/^debug .*/debug 260/; s/^flush .*/flush 1/' /etc/billing.conf >"$NS_WORK/reread.conf"
ns_config "$NS_WORK/reread.conf"
printf '%s\n' "0 10.0.0.9 8.8.8.8 udp 1 2 len=50 count=4" "3 10.0.0.9 8.8.8.8 udp 1 2 len=50 count=2" \
  | python3 "$craft" pcap "$NS_WORK/first.pcap"
printf '%s\n' "10 10.0.0.9 8.8.8.8 udp 1 2 len=70 count=4" | python3 "$craft" pcap "$NS_WORK/second.pcap"
mkfifo "$NS_WORK/feed"
: >"$NS_WORK/debug.log"
ns_start reread sh -c "exec '$tolleth' -r - <'$NS_WORK/feed'"
agent=$NS_PID
exec 3>"$NS_WORK/feed"
cat "$NS_WORK/first.pcap" >&3
debug_has() { grep -qF -- "$1" "$NS_WORK/debug.log"; }
ns_check "reread: the first part counted" _ns_poll 10 debug_has " ip:4 "
kill -HUP "$agent"
tail -c +25 "$NS_WORK/second.pcap" >&3
exec 3>&-
ns_wait_exit "$agent" 30
ns_expect_eq "reread: status 0" "$NS_STATUS" 0
ns_check "reread: the configuration was read again" debug_has "received SIGHUP, rereading config"
ns_expect_eq "reread: every registered frame once" \
  "$(awk -F'\t' '{ n += $8; b += $10 } END { print n, b }' "$NS_WORK/traffic.log")" "5 290"
ns_check "reread: ten frames in the statistics" debug_has " ip:10 "

ns_done
