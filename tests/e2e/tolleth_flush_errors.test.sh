#!/usr/bin/env bash
# A text log that cannot be opened: the writer ends with status 1, the next
# errdelay flushes are skipped, and no record is lost: the writer and the
# stop put them in the spool, and the next writer that can write stores them.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"

broken_log=$NS_WORK/missing/traffic.log

frames_pcap "$NS_WORK/first.pcap" <<'FRAMES'
0 10.0.0.1 8.8.8.8 tcp 1 2 len=100
0 10.0.0.1 8.8.8.8 tcp 1 2 len=200
1 10.0.0.2 8.8.8.8 tcp 1 2 len=100
1 10.0.0.2 8.8.8.8 tcp 1 2 len=300
20 arp
40 arp
45 10.0.0.3 8.8.8.8 udp 1 2 len=100
45 10.0.0.3 8.8.8.8 udp 1 2 len=400
FRAMES

# Frames of another type keep capture time going without a record. Flushes
# fall due at seconds 1, 11, 21, 31 and 41: the first writer fails,
# three attempts are skipped, the writer at 41 fails again with two records;
# the stop is then inside the error delay and spools the last record itself.
flush_fresh
flush_config logfile "$broken_log"
ns_start first "$TOLLETH" -r "$NS_WORK/first.pcap"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "records left unwritten: status 1" "$NS_STATUS" "1"
failure="daemon.err tolleth (writing): error opening file $broken_log: No such file or directory"
ns_expect_eq "both writers failed to open the log" "$(ns_log_count "$failure")" "2"
ns_expect_eq "each failure was reaped as one" \
  "$(ns_log_lines | grep -cE '^daemon\.err tolleth: child [0-9]+ exited with error status 1\.$')" "2"
ns_expect_eq "the order of failures and skipped flushes" \
  "$(ns_log_lines | grep -E 'error opening file|exited with error|delayed due to error|spooled' |
     sed -E 's/child [0-9]+/child N/; s/: error opening file .*/: error opening file/')" \
"daemon.err tolleth (writing): error opening file
daemon.err tolleth: child N exited with error status 1.
daemon.info tolleth: flushing delayed due to error
daemon.info tolleth: flushing delayed due to error
daemon.info tolleth: flushing delayed due to error
daemon.err tolleth (writing): error opening file
daemon.err tolleth: child N exited with error status 1.
daemon.info tolleth: flushing delayed due to error
daemon.info tolleth: final flush could not write: 1 records spooled"
ns_check "terminating line" ns_log_has "daemon.info tolleth: net accounting daemon terminating (0)"
ns_check "the spool holds the records" test -s "$SPOOL"
ns_expect_eq "all three of them" "$(spool_records)" "3"
ns_expect_eq "no marker left: each failure was reported by the writer itself" "$(markers)" ""

# The log can be opened again: the next writer stores what waited in the
# spool, then its own records.
frames_pcap "$NS_WORK/second.pcap" <<'FRAMES'
0 10.0.0.4 8.8.8.8 tcp 1 2 len=100
0 10.0.0.4 8.8.8.8 tcp 1 2 len=500
FRAMES
mkdir -p "$(dirname "$broken_log")"
ns_log_mark
rm -f "$DEBUG_LOG"
flush_config logfile "$broken_log"
ns_start second "$TOLLETH" -r "$NS_WORK/second.pcap"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "everything written: status 0" "$NS_STATUS" "0"
ns_expect_eq "spooled records first, then the new one" \
  "$(text_lines "$broken_log" | cut -f2- | sort)" \
"$(printf '%s\n' \
  $'17\t10.0.0.3\t0\t8.8.8.8\t0\t1\t0\t400\teth0\tunknown\t10.0.0.0/8' \
  $'6\t10.0.0.1\t0\t8.8.8.8\t0\t1\t0\t200\teth0\tunknown\t10.0.0.0/8' \
  $'6\t10.0.0.2\t0\t8.8.8.8\t0\t1\t0\t300\teth0\tunknown\t10.0.0.0/8' \
  $'6\t10.0.0.4\t0\t8.8.8.8\t0\t1\t0\t500\teth0\tunknown\t10.0.0.0/8')"
ns_expect_eq "the new record is the last line" "$(tail -n 1 "$broken_log" | cut -f4)" "10.0.0.4"
ns_expect_eq "the spool holds no record any more" "$(spool_records)" "0"
ns_expect_eq "no error this time" "$(ns_log_count 'daemon.err')" "0"

# errdelay 0: no flush is skipped after a failure.
frames_pcap "$NS_WORK/third.pcap" <<'FRAMES'
0 10.0.0.1 8.8.8.8 tcp 1 2 len=100
0 10.0.0.1 8.8.8.8 tcp 1 2 len=200
25 10.0.0.2 8.8.8.8 tcp 1 2 len=100
25 10.0.0.2 8.8.8.8 tcp 1 2 len=300
FRAMES
flush_fresh
flush_config logfile "$NS_WORK/missing-too/traffic.log" errdelay 0
ns_start third "$TOLLETH" -r "$NS_WORK/third.pcap"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "errdelay 0: status 1" "$NS_STATUS" "1"
ns_expect_eq "errdelay 0: a writer at every flush (1, 11, 21) and at the stop" \
  "$(ns_log_count 'error opening file')" "4"
ns_expect_eq "errdelay 0: nothing skipped" "$(ns_log_count 'flushing delayed due to error')" "0"
ns_expect_eq "errdelay 0: both records spooled by their writers" "$(spool_records)" "2"

ns_done
