#!/usr/bin/env bash
# The example configuration, as shipped, is accepted by all three programs,
# each reading it as /etc/billing.conf. For the agents only its file paths
# move into the test's directory and they write the text log instead of the
# database; each then does its job with it. The compactor reads it unchanged.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$TOLLMARK_SOURCE/tests/e2e/packaging_lib.sh"
W=$NS_WORK

example=$TOLLMARK_SOURCE/packaging/billing.conf.example
sed -e "s|^logfile .*|logfile $W/traffic.log|" \
    -e "s|^dumpfile .*|dumpfile $W/agent.dump|" \
    -e "s|^debugfile .*|debugfile $W/debug.log|" \
    -e "s|^writemode .*|writemode file|" "$example" >"$W/example.conf"
ns_expect_eq "only the paths and the mode differ from the example" \
  "$(diff "$example" "$W/example.conf" | grep -c '^>')" 4
ns_config "$W/example.conf"

# tolleth: of the IPv4 frames every second one is counted, so the second
# (900 bytes towards 10.0.0.5) makes the record.
pkg_write_pcap "$W/two.pcap" 1700000000 "10.0.0.5 192.0.2.1 300" "192.0.2.1 10.0.0.5 900"
ns_start tolleth "$TOLLMARK_BIN/tolleth" -D -r "$W/two.pcap"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "tolleth -r with the example writes every record" "$NS_STATUS" 0
line='^\d{14}\t\d{14}\t17\t10\.0\.0\.5\t0\t192\.0\.2\.1\t0\t1\t900\t0\teth0\tunknown\t10\.0\.0\.0/8$'
ns_check "tolleth wrote its record to the example's log file" grep -qP "$line" "$W/traffic.log"
mv "$W/traffic.log" "$W/tolleth.log" 2>/dev/null

# tollflow: its parent is process 1 here, as under systemd, so it stays in
# the foreground.
ns_start tollflow "$TOLLMARK_BIN/tollflow"
flow=$NS_PID
ns_check "tollflow listens on the example's port" ns_wait_log 'listening port 7223' 10
pkg_send_netflow 7223 "192.0.2.7 10.0.0.9 4000 3" "192.0.2.7 10.0.0.9 5000 3"
# The stop must come after the datagram was read.
ns_check "tollflow read the datagram" pkg_wait_udp_drained 7223 100
ns_stop "$flow" TERM 60
ns_expect_eq "tollflow stops with status 0" "$NS_STATUS" 0
line='^\d{14}\t\d{14}\t17\t10\.0\.0\.9\t0\t192\.0\.2\.7\t0\t1\t5000\t0\t3\tunknown\t10\.0\.0\.0/8$'
ns_check "tollflow wrote its record at the stop" grep -qP "$line" "$W/traffic.log"

ns_check "neither agent rejected the file" bash -c "! grep -q 'error reading config file' '$NS_SYSLOG'"

# compressor reads the example exactly as shipped: no database server here;
# the reader has done its part once the run tries to connect.
ns_config "$example"
ns_start compressor env MYSQL_UNIX_PORT="$W/no-server.sock" "$TOLLMARK_BIN/compressor"
ns_wait_exit "$NS_PID" 60
ns_check "compressor read the example and tried to connect" \
  grep -q 'Connecting to database : failed' "$W/compressor.out"
ns_expect_eq "compressor ends with status 1 without a database" "$NS_STATUS" 1
ns_check "compressor read every line of the example without a cut" \
  bash -c "! grep -q 'billing.conf line' '$W/compressor.out'"
ns_done
