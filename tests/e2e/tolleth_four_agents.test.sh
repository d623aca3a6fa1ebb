#!/usr/bin/env bash
# Four agents (tolleth -r over four capture files, each with its own
# dumpfile) write to one database at the same time, their traffic spread
# over the same four accounts, each writer in transactions on several
# connections: every row is stored once and every account is charged
# exactly the bytes in of all four.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"
. "$(dirname "$0")/../lib/mariadb.sh"
AGENT=tolleth
. "$(dirname "$0")/writer_deaths_lib.sh"

deaths_database

# 16000 pairs an agent over 25 s of capture time: writers at the first tick,
# at seconds 10 and 20 and at the end, about 6000 records each.
PER_AGENT=16000
ranges=()
for k in 0 1 2 3; do
  first=$(( k * 30000 ))
  ranges+=("$first:$PER_AGENT")
  $PAIRS frames "$first" "$PER_AGENT" 25 | $FRAMES pcap "$NS_WORK/agent$k.pcap"
  printf '%s\n' "logfile $NS_WORK/traffic$k.log" "dumpfile /var/tmp/tolleth$k.dump" \
    "debugfile $NS_WORK/debug$k.log" "debug 132" "headers eth 14 1" "device eth0" \
    "segment 10.0.0.0 255.0.0.0" "flush 10" "fdelay 2" "writemode database" \
    "serveraddress localhost" "mysqluser tollmark" "mysqlpassword tollmark" \
    "mysqldatabase tollmark" >"$NS_WORK/agent$k.conf"
done

pids=()
for k in 0 1 2 3; do
  ns_start "agent$k" "$TOLLETH" -c "$NS_WORK/agent$k.conf" -r "$NS_WORK/agent$k.pcap"
  pids+=("$NS_PID")
done
for k in 0 1 2 3; do
  ns_wait_exit "${pids[$k]}" 120
  ns_expect_eq "agent $k stored every record: status 0" "$NS_STATUS" 0
done
ns_expect_eq "writers of the four agents" \
  "$(cat "$NS_WORK"/debug?.log | grep -c 'parent: synchronized with write child')" 16
check_db $CREDIT "${ranges[@]}"
ns_expect_eq "no spool left" "$(compgen -G '/var/tmp/tolleth?.dump.spool*' | grep -v '\.lock$' || true)" ""
ns_expect_eq "no progress rows left" "$(mariadb_sql 'select count(*) from writer_progress')" 0
ns_expect_eq "no error" "$(ns_log_count 'daemon.err')" 0

ns_done
