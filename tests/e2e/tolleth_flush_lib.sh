# Shared by the end-to-end tests of tolleth's flush, children and signals.
# Source after ns.sh and ns_enter.
#
#   flush_config KEY VALUE ...   /etc/billing.conf: the defaults below with
#                                these keywords replaced or added
#   frames_pcap FILE <list       capture file from a list of frames
#   frames_send IFACE <list      the frames sent out of IFACE (a veth end)
#   flood_list N                 a list of N frames of a fixed mix
# Frame lists are those of tests/fixtures/pcap/craft.py; capture time starts
# at 2024-03-01 12:00:00 UTC.
#   text_lines FILE              the text log's lines without the "written at"
#                                column (the wall clock of the writer)
#   debug_has TEXT               whether the debug log holds a line ending in TEXT
#   debug_count TEXT             how many
#   markers                      the marker files in /tmp
#   spool_records                the records the spool holds (0 without a spool)

TOLLETH=${TOLLMARK_BIN:?}/tolleth
FRAMES="python3 ${TOLLMARK_FIXTURES:?}/pcap/craft.py"
TEXT_LOG=$NS_WORK/traffic.log
DUMP=/var/tmp/tolleth.dump
SPOOL=$DUMP.spool
DEBUG_LOG=$NS_WORK/debug.log
PID_FILE=/var/run/tolleth.pid
# Local time of the lines is UTC, so the expected lines hold fixed times.
export TZ=UTC

flush_config() {
  local -A set=(
    [logfile]=$TEXT_LOG [dumpfile]=$DUMP [debugfile]=$DEBUG_LOG [debug]=132
    [headers]="eth 14 1" [device]=eth0 [segment]="10.0.0.0 255.0.0.0"
    [writemode]=file [flush]=10 [fdelay]=5 [errdelay]=3
  )
  local order=(logfile dumpfile debugfile debug headers device segment writemode flush fdelay errdelay)
  while [ $# -ge 2 ]; do
    [ -n "${set[$1]+x}" ] || order+=("$1")
    set[$1]=$2
    shift 2
  done
  local key
  for key in "${order[@]}"; do
    [ -n "${set[$key]}" ] && printf '%s %s\n' "$key" "${set[$key]}"
  done | ns_config
}

frames_pcap() { $FRAMES pcap "$1"; }
frames_send() { $FRAMES send "$1"; }

# 16 subscribers of 10.0.0.0/8 and 4 remote hosts, both directions, TCP and
# UDP, 100 to 1099 bytes.
flood_list() {
  awk -v n="$1" 'BEGIN {
    for (i = 0; i < n; i++) {
      local = sprintf("10.0.%d.%d", i % 4, 1 + i % 16)
      remote = sprintf("192.0.2.%d", 1 + i % 4)
      proto = (i % 3) ? "tcp" : "udp"
      size = 100 + (i * 37) % 1000
      if (i % 2) print 0, local, remote, proto, 1000 + i % 7, 80, "len=" size
      else print 0, remote, local, proto, 80, 1000 + i % 7, "len=" size
    }
  }'
}

text_lines() { cut -f1,3- "$1"; }

debug_has() { cut -d' ' -f3- "$DEBUG_LOG" 2>/dev/null | grep -qFx -- "$1"; }
debug_count() { cut -d' ' -f3- "$DEBUG_LOG" 2>/dev/null | grep -cFx -- "$1"; }
ns_wait_debug() { _ns_poll "${2:-10}" debug_has "$1"; }

markers() { ls /tmp | grep '^tolleth\.' || true; }

# A record's line starts with its origin, 32 hexadecimal digits.
spool_records() { cat "$SPOOL" 2>/dev/null | grep -c '^[0-9a-f]\{32\}'; }

# Fresh files for the next run.
flush_fresh() {
  rm -f "$TEXT_LOG" "$DUMP" "$DUMP".o* "$SPOOL"* "$DEBUG_LOG" "$PID_FILE" /tmp/tolleth.*
  ns_log_mark
}
