# Shared by the packaging_*.test.sh tests: the build tree under test, its
# install prefix, and a staged install of it.
#
#   . "$TOLLMARK_SOURCE/tests/e2e/packaging_lib.sh"
#   pkg_tmpdir               # sets TMP, a directory under $TMPDIR (/tmp when
#                            # not set), removed when the test ends
#   need_tools TOOL...       # tests/lib/need.sh
#   pkg_stage DIR            # cmake --install into DESTDIR=DIR; sets PREFIX
#   pkg_write_pcap, pkg_send_netflow, pkg_wait_udp_drained: traffic for the
#                            # programs run by the namespace tests (tests/lib/ns.sh)
#   pkg_agent_dirs ROOT      # in a namespace test: /var/lib/tollmark and
#                            # /var/log/tollmark are ROOT's, the machine's untouched

: "${TOLLMARK_BIN:?}" "${TOLLMARK_SOURCE:?}"
BUILD_DIR=$(dirname "$TOLLMARK_BIN")
. "$TOLLMARK_SOURCE/tests/lib/need.sh"

pkg_fail() { echo "FAIL: $*" >&2; exit 1; }

pkg_tmpdir() {
  TMP=$(mktemp -d "${TMPDIR:-/tmp}/$(basename "$0" .test.sh).XXXXXX")
  trap 'rm -rf "$TMP"' EXIT
}

pkg_prefix() {
  sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD_DIR/CMakeCache.txt"
}

pkg_stage() {
  PREFIX=$(pkg_prefix)
  [ -n "$PREFIX" ] || pkg_fail "no CMAKE_INSTALL_PREFIX in $BUILD_DIR/CMakeCache.txt"
  DESTDIR=$1 cmake --install "$BUILD_DIR" >"$1.log" 2>&1 || { cat "$1.log" >&2; pkg_fail "install failed"; }
}

# The agents' state and log directories of ROOT (an unpacked package, or a
# tree of the test's) at their fixed paths, in the test's mount namespace
# only. Where the machine has no such directory, an overlay over its parent
# gives it a place, with the upper layer in the test's work directory.
pkg_agent_dirs() {
  local root=$1 d parent
  for d in /var/lib/tollmark /var/log/tollmark; do
    [ -d "$root$d" ] || pkg_fail "$root$d missing"
    if [ ! -d "$d" ]; then
      parent=$(dirname "$d")
      mkdir -p "$NS_WORK/.overlay$parent/up" "$NS_WORK/.overlay$parent/work"
      mount -t overlay overlay -o "lowerdir=$parent,upperdir=$NS_WORK/.overlay$parent/up,workdir=$NS_WORK/.overlay$parent/work" \
        "$parent" || pkg_fail "overlay over $parent"
      mkdir "$d"
    fi
    mount --bind "$root$d" "$d" || pkg_fail "bind $root$d at $d"
  done
}

# Waits (at most $2 tenths of a second) until the UDP socket bound to port $1
# has read everything queued for it.
pkg_wait_udp_drained() {
  local i q
  for i in $(seq 1 "$2"); do
    q=$(ss -Hnlu "sport = :$1" | awk '{ print $2 }')
    [ "$q" = 0 ] && return 0
    sleep 0.1
  done
  return 1
}

# A pcap file of Ethernet II IPv4 UDP frames, one a second from $2 (epoch
# seconds): "src dst size" per further argument.
pkg_write_pcap() {
  python3 - "$@" <<'PY'
import struct, sys
out, t0, frames = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def ip(a): return bytes(int(x) for x in a.split("."))
with open(out, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i, frame in enumerate(frames):
        src, dst, size = frame.split()
        size = int(size)
        udp = struct.pack("!HHHH", 40000, 53, size - 20, 0) + bytes(size - 28)
        hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, size, i, 0, 64, 17, 0, ip(src), ip(dst))
        frame = bytes(6) + bytes([2, 0, 0, 0, 0, 1]) + b"\x08\x00" + hdr + udp
        f.write(struct.pack("<IIII", t0 + i, 0, len(frame), len(frame)) + frame)
PY
}

# Sends one NetFlow v5 datagram to 127.0.0.1 port $1: "src dst octets input"
# per further argument.
pkg_send_netflow() {
  python3 - "$@" <<'PY'
import socket, struct, sys, time
port, records = int(sys.argv[1]), sys.argv[2:]
now = int(time.time())
msg = struct.pack("!HHIIIIBBH", 5, len(records), 100000, now, 0, 1, 0, 0, 0)
for r in records:
    src, dst, octets, inp = r.split()
    msg += struct.pack("!4s4s4sHHIIIIHHBBBBHHBBH", socket.inet_aton(src), socket.inet_aton(dst),
                       bytes(4), int(inp), 2, 1, int(octets), 90000, 99000, 40000, 53,
                       0, 0, 17, 0, 0, 0, 0, 0, 0)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(msg, ("127.0.0.1", port))
PY
}
