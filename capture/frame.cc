#include "capture/frame.h"

#include <cstring>

#include "capture/masq.h"
#include "common/config.h"
#include "common/debug_log.h"
#include "common/traffic_table.h"

namespace {

constexpr uint32_t ETHER_HEADER = 14;
constexpr uint32_t IP_MIN_HEADER = 20;

constexpr uint8_t PROTO_ICMP = 1;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;

// Offsets of the IPv4 header fields read, from the start of the frame.
constexpr uint32_t IP_TOTAL_LENGTH = ETHER_HEADER + 2;
constexpr uint32_t IP_PROTOCOL = ETHER_HEADER + 9;
constexpr uint32_t IP_SOURCE = ETHER_HEADER + 12;
constexpr uint32_t IP_DESTINATION = ETHER_HEADER + 16;

int order = 1;
// The record handed to the masquerade lookup. It lives in the module so that
// a frame costs no construction; only its address and port fields are used.
ipdata scratch;

inline uint16_t read_be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Host-list counter: each entry compared without a match counts as ignored,
// up to the first entry naming either address. The frame goes on in any case.
inline void count_hostlist(uint32_t src, uint32_t dst) {
  for (const mon_host_struct& host : cfg->hostlist) {
    if (host.ipaddr == src || host.ipaddr == dst) return;
    ++packets->ignored;
  }
}

}  // namespace

void reset_order(int value) { order = value < 0 ? -1 : 1; }
int current_order() { return order; }

void handle_frame(const uint8_t* buf, uint32_t caplen) {
  // A frame too short for the headers read below is not a readable IPv4
  // frame, however its type field reads, and leaves the alternation alone.
  if (caplen < ETHER_HEADER + IP_MIN_HEADER || buf[12] != 0x08 || buf[13] != 0x00 ||
      (buf[ETHER_HEADER] & 0x0F) < 5) {
    ++packets->ignored;
    return;
  }

  order = -order;

  // The header fields straight from the frame: a copy of the whole header
  // read back in pieces would stall every frame on store forwarding.
  uint32_t src, dst;  // network byte order, as everywhere
  std::memcpy(&src, buf + IP_SOURCE, sizeof src);
  std::memcpy(&dst, buf + IP_DESTINATION, sizeof dst);
  const uint8_t protocol = buf[IP_PROTOCOL];
  const uint32_t ihl = buf[ETHER_HEADER] & 0x0Fu;
  const config& c = *cfg;

  if (!c.hostlist.empty()) count_hostlist(src, dst);

  const int src_served = onnetlist(src, c.segment);
  if (!src_served && !onnetlist(dst, c.segment)) return;
  // Taken from the addresses as captured: a masqueraded connection follows
  // the external address.
  const short dir = src_served ? 1 : 0;

  if ((src & c.ignoremask) == (dst & c.ignoremask)) {
    ++packets->local;
    return;
  }

  if ((onnetlist(src, c.ignorenet) || onnetlist(dst, c.ignorenet)) &&
      !onnetlist(src, c.dontignore) && !onnetlist(dst, c.dontignore)) {
    if (debug_level & DBG_IGN) {
      char from[18];
      std::strcpy(from, intoa(src));
      dbg_write(DBG_IGN, "netignored: %s -> %s\n", from, intoa(dst));
    }
    ++packets->netignored;
    return;
  }

  ++packets->ip;
  // The transport header follows the IP options. Only the bytes that carry
  // the ports (or ICMP type and code) need to be captured; a header cut off
  // before them gives ports 0.
  const uint32_t transport = ETHER_HEADER + 4u * ihl;
  uint16_t srcport = 0;
  uint16_t dstport = 0;
  switch (protocol) {
    case PROTO_UDP:
      ++packets->ip_udp;
      if (caplen >= transport + 4) {
        srcport = read_be16(buf + transport);
        dstport = read_be16(buf + transport + 2);
      }
      break;
    case PROTO_TCP:
      ++packets->ip_tcp;
      if (caplen >= transport + 4) {
        srcport = read_be16(buf + transport);
        dstport = read_be16(buf + transport + 2);
      }
      break;
    case PROTO_ICMP:
      ++packets->ip_icmp;
      if (caplen >= transport + 2) {
        srcport = static_cast<uint16_t>(buf[transport] << 8);
        dstport = static_cast<uint16_t>(buf[transport + 1] << 8);
      }
      break;
    default:
      ++packets->ip_other;
      break;
  }

  uint32_t reg_src = src;
  uint32_t reg_dst = dst;
  if (src == c.masqif || dst == c.masqif) {
    scratch.src = src;
    scratch.dst = dst;
    scratch.proto = protocol;
    scratch.srcport = srcport;
    scratch.dstport = dstport;
    if (scratch.src == c.masqif) remap_masq(&scratch);
    if (scratch.dst == c.masqif) remap_masq_2(&scratch);
    reg_src = scratch.src;
    reg_dst = scratch.dst;
    srcport = scratch.srcport;
    dstport = scratch.dstport;
  }

  if (order == 1) {
    const char* devname = c.promisc.empty() ? "" : c.promisc.front().name.c_str();
    register_packet(reg_src, reg_dst, protocol, srcport, dstport, read_be16(buf + IP_TOTAL_LENGTH),
                    devname, nullptr, dir);
  }
}
