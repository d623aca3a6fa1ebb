#!/usr/bin/env bash
# How tolleth's capture refuses to start: no capture device configured, a
# device that cannot be opened, and capture files (-r) that cannot be read,
# are not Ethernet, or end in the middle of a frame. Each ends with status 1
# and says why in the system log.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

tolleth=$TOLLMARK_BIN/tolleth
craft=$TOLLMARK_FIXTURES/pcap/craft.py

base_config() {
  cat <<CONF
logfile $NS_WORK/traffic.log
dumpfile $NS_WORK/traffic.dump
debugfile $NS_WORK/debug.log
debug 0x4
writemode file
headers eth 14 1
segment 10.0.0.0 255.0.0.0
CONF
}

# No "device" line: refused before anything else happens.
base_config | ns_config
echo old >"$NS_WORK/traffic.dump"
ns_start nodevice "$tolleth" -D
ns_wait_exit "$NS_PID" 10
ns_expect_eq "no device: status 1" "$NS_STATUS" 1
ns_check "no device: the reason at LOG_ERR" ns_log_has "daemon.err tolleth: no capture device configured"
ns_check "no device: the aborting line" ns_log_has "daemon.info tolleth: Tollmark (Ethernet) network agent aborting"
ns_check "no device: no pid file left" ns_wait_no_file /var/run/tolleth.pid 0
ns_check "no device: dump file not rotated" test -e "$NS_WORK/traffic.dump" -a ! -e "$NS_WORK/traffic.dump.o"

# A device that does not exist: the open fails and the start ends, before
# the pid file is written.
ns_log_mark
{ base_config; echo "device nosuch0"; } | ns_config
ns_start nosuch "$tolleth" -D
ns_wait_exit "$NS_PID" 10
ns_expect_eq "missing device: status 1" "$NS_STATUS" 1
ns_check "missing device: the libpcap reason, naming the device" \
  ns_log_has "daemon.err tolleth: can't pcap_open_live: nosuch0: "
ns_check "missing device: the start aborted" ns_log_has "Tollmark (Ethernet) network agent aborting"
ns_check "missing device: no pid file" ns_wait_no_file /var/run/tolleth.pid 0

# Capture files.
{ base_config; echo "device eth0"; } | ns_config
refused() {  # WHAT FILE TEXT
  ns_log_mark
  ns_start offline "$tolleth" -r "$2"
  ns_wait_exit "$NS_PID" 10
  ns_expect_eq "$1: status 1" "$NS_STATUS" 1
  ns_check "$1: reason logged" ns_log_has "$3"
}
refused "missing file" "$NS_WORK/none.pcap" "can't pcap_open_offline: $NS_WORK/none.pcap: No such file or directory"
echo "not a capture" >"$NS_WORK/text.pcap"
refused "not a capture file" "$NS_WORK/text.pcap" "can't pcap_open_offline: "
# A raw-IP capture (link type 101): its frames have no Ethernet header.
python3 -c '
import struct, sys
sys.stdout.buffer.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 128, 101))' >"$NS_WORK/raw.pcap"
refused "not Ethernet" "$NS_WORK/raw.pcap" "link type RAW is not Ethernet"
printf '0 10.0.0.1 8.8.8.8 udp 1 2\n1 10.0.0.1 8.8.8.8 udp 1 2\n' | python3 "$craft" pcap "$NS_WORK/whole.pcap"
head -c -10 "$NS_WORK/whole.pcap" >"$NS_WORK/truncated.pcap"
refused "truncated file" "$NS_WORK/truncated.pcap" "error reading capture file $NS_WORK/truncated.pcap: "
ns_check "truncated file: the stop still ran" ns_log_has "net accounting daemon terminating (0)"

ns_done
