# Shared by the end-to-end tests in which pmacctd, an exporter no one here
# wrote, replays a capture file to tollflow (sFlow through its sfprobe
# plugin, sampled NetFlow v9 and IPFIX through nfprobe), the datagrams
# captured on lo as they pass so that tshark can decode them as the
# reference. Source after ns.sh and ns_enter; set bin (the tollflow binary),
# w (the work directory, holding replay.pcap) and port (tollflow's dport).
#
#   pmacctd_export NAME TO LINE...
#                  a fresh tollflow (its log and debug file removed first),
#                  tcpdump writing every UDP datagram to port TO into
#                  $w/NAME.pcap, and pmacctd replaying $w/replay.pcap with
#                  the configuration LINEs (plugin, receiver 127.0.0.1:TO,
#                  sampling) until its plugin has sent the whole export;
#                  AGENT is tollflow's pid. The system log is marked before
#                  tollflow starts.
#   pmacctd_finish NAME
#                  stops tollflow with SIGTERM (status 0), then tcpdump;
#                  the debug file is kept as $w/NAME.debug

pmacctd_export() {
  local name=$1 to=$2
  shift 2
  rm -f "$w/log" "$w/debug"
  ns_start "$name-tcpdump" tcpdump -i lo -U -n -Z root -w "$w/$name.pcap" udp dst port "$to"
  PMACCTD_SNIFFER=$NS_PID
  ns_check "$name: capture ready" ns_wait_grep "$w/$name-tcpdump.err" "listening on lo"
  ns_log_mark
  ns_start "$name-agent" "$bin"
  AGENT=$NS_PID
  ns_check "$name: agent listening" ns_wait_log "tollflow[$AGENT]: listening port $port"
  { printf 'daemonize: false\npcap_savefile: %s\n' "$w/replay.pcap"; printf '%s\n' "$@"; } >"$w/$name.pmacctd.conf"
  ns_start "$name-pmacctd" pmacctd -f "$w/$name.pmacctd.conf"
  ns_wait_exit "$NS_PID" 60
  # At the end of the file pmacctd's core tells its plugin to stop; now and
  # then the plugin, its export sent, is gone before the core waits for it,
  # and the core ends with 1 ("connection lost"). The plugin's own last line
  # tells whether its export ended as it should.
  ns_check "$name: pmacctd's export ended" sh -c \
    "[ '$NS_STATUS' = 0 ] || grep -q 'probe ): Shutting down on user request' '$w/$name-pmacctd.err'"
  ns_check "$name: datagrams captured" _ns_poll 10 sh -c \
    "[ \$(tshark -r '$w/$name.pcap' 2>/dev/null | wc -l) -ge 1 ]"
}

pmacctd_finish() {
  local name=$1
  ns_stop "$AGENT" TERM 30
  ns_expect_eq "$name: agent status after SIGTERM" "$NS_STATUS" 0
  ns_stop "$PMACCTD_SNIFFER" INT
  cp "$w/debug" "$w/$name.debug"
}
