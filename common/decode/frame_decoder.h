// The frame decoder: the captured bytes of one Ethernet II frame in, its key
// out. It knows no rules, no counters and no table, and no pcap handle. It
// runs for every captured frame and is inline, so that the road that calls
// it compiles into one function. Both agents use it: tolleth for the frames
// it captures, tollflow for the packet headers that sFlow samples carry,
// which may begin at the IP header (decode_ipv4_at, decode_ipv6_at) or
// carry VLAN tags (ethernet_payload).
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>

#include "common/base/big_endian.h"
#include "common/table/traffic_key.h"

// The key of a readable IPv4 frame of caplen captured bytes and wirelen
// bytes on the wire (libpcap's len, whole however short the snapshot):
// addresses, protocol, the ports (TCP and UDP from the transport header
// after any IP options, ICMP type and code times 256, 0 for another protocol
// or when the capture cut them off) and the IP total length as size. A total
// length of 0 is what a capture of the host's own outgoing traffic shows
// under TCP segmentation offload, where the kernel hands over one large
// frame and the card fills the field in later: the size is then the frame's
// length on the wire less the Ethernet header, and size_from_frame is set.
// Nothing when the frame is not a readable IPv4 frame: too short for the
// Ethernet II header and a 20-byte IPv4 header, a type other than IPv4, a
// version other than 4, or a header length below 5 words. Reads nothing at
// or beyond buf + caplen.
inline std::optional<traffic_key> decode_frame(const uint8_t* buf, uint32_t caplen, uint32_t wirelen);

// The key of a readable IPv4 packet whose IP header begins at buf + at (14
// in an Ethernet II frame, 0 for a bare IP packet), as decode_frame reads
// it; a total length of 0 sizes it by wirelen less at. Nothing when fewer
// than at + 20 bytes are captured or the first byte is not version 4 with a
// header length of 5 to 15 words. Reads nothing at or beyond buf + caplen.
inline std::optional<traffic_key> decode_ipv4_at(const uint8_t* buf, uint32_t caplen, uint32_t at,
                                                 uint32_t wirelen);

// Whether the frame's type field says IPv6 (0x86DD).
inline bool ipv6_frame_type(const uint8_t* buf, uint32_t caplen);

// The key of a readable IPv6 frame: addresses, the transport protocol found
// by walking the extension headers (hop-by-hop, routing, destination
// options, fragment; at most IPV6_EXTENSIONS_MAX of them), the ports as for
// IPv4 (ICMPv6 type and code times 256), and as size the payload length
// plus the 40-byte header (for a jumbogram, the Jumbo Payload option's
// length plus 40). A payload length of 0 without that option, in a frame
// longer than Ethernet's padded minimum, is segmentation offload's as for
// IPv4: the size is the frame's length on the wire less the Ethernet header,
// and size_from_frame is set. A non-first fragment has the protocol its fragment
// header names and ports 0. A walk that the capture cuts off, or that meets
// more extension headers than it takes, ends there: the protocol is the
// number of the header it could not pass, ports 0. Nothing when the frame
// is not a readable IPv6 frame: too short for the Ethernet II header and
// the 40-byte IPv6 header, a version other than 6, or an extension header
// that reaches past the payload length. Reads nothing at or beyond
// buf + caplen.
inline std::optional<traffic_key6> decode_frame6(const uint8_t* buf, uint32_t caplen, uint32_t wirelen);

// The same for an IPv6 header at buf + at; a payload length of 0 is
// segmentation offload's only in a packet longer than padded_minimum (60
// for Ethernet II, where shorter frames are padded).
inline std::optional<traffic_key6> decode_ipv6_at(const uint8_t* buf, uint32_t caplen, uint32_t at,
                                                  uint32_t wirelen, uint32_t padded_minimum);

// Where the payload of an Ethernet frame begins and what type it has, past
// up to two VLAN tags (802.1Q 0x8100, 802.1ad 0x88A8): switches sample
// frames of trunk ports with their tags. type 0 when the frame is cut off
// before its type. tolleth does not use it: it reads untagged frames only.
struct ethernet_payload_at {
  uint16_t type = 0;
  uint32_t offset = 0;
};
inline ethernet_payload_at ethernet_payload(const uint8_t* buf, uint32_t caplen);

namespace frame_layout {

constexpr uint32_t ETHER_HEADER = 14;
// Ethernet pads a shorter frame to this length (without its checksum): up
// to it, a frame's length tells nothing of what it carries.
constexpr uint32_t ETHER_MIN_FRAME = 60;
constexpr uint32_t IP_MIN_HEADER = 20;
// Offsets of the IPv4 header fields read, from the start of the frame.
constexpr uint32_t IP_TOTAL_LENGTH = ETHER_HEADER + 2;
constexpr uint32_t IP_PROTOCOL = ETHER_HEADER + 9;
constexpr uint32_t IP_SOURCE = ETHER_HEADER + 12;
constexpr uint32_t IP_DESTINATION = ETHER_HEADER + 16;

// The frame's length on the wire, never less than the bytes captured (a
// capture file may say otherwise).
inline uint32_t wire_length(uint32_t caplen, uint32_t wirelen) { return wirelen > caplen ? wirelen : caplen; }

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr uint16_t ETHERTYPE_QINQ = 0x88A8;
constexpr uint32_t VLAN_TAG = 4;
constexpr int VLAN_TAGS_MAX = 2;

constexpr uint8_t PROTO_ICMP = 1;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;

constexpr uint32_t IPV6_HEADER = 40;
// Offsets of the IPv6 header fields read, from the start of the frame.
constexpr uint32_t IPV6_PAYLOAD_LENGTH = ETHER_HEADER + 4;
constexpr uint32_t IPV6_NEXT_HEADER = ETHER_HEADER + 6;
constexpr uint32_t IPV6_SOURCE = ETHER_HEADER + 8;
constexpr uint32_t IPV6_DESTINATION = ETHER_HEADER + 24;

constexpr uint8_t EXT_HOP_BY_HOP = 0;
constexpr uint8_t EXT_ROUTING = 43;
constexpr uint8_t EXT_FRAGMENT = 44;
constexpr uint8_t EXT_DESTINATION = 60;
constexpr uint32_t FRAGMENT_HEADER = 8;
constexpr uint8_t PROTO_ICMPV6 = 58;
// More extension headers than any real packet carries; a longer chain is
// not walked further.
constexpr int IPV6_EXTENSIONS_MAX = 8;
// The Jumbo Payload option of the hop-by-hop header, and the Pad1 option,
// the one without a length byte.
constexpr uint8_t OPTION_PAD1 = 0;
constexpr uint8_t OPTION_JUMBO = 0xC2;

// The Jumbo Payload length among the options of a hop-by-hop header that
// spans [begin, end) of the frame (end within the capture); 0 when it has
// none.
inline uint32_t jumbo_length(const uint8_t* buf, uint32_t begin, uint32_t end) {
  for (uint32_t at = begin; at < end;) {
    if (buf[at] == OPTION_PAD1) {
      ++at;
      continue;
    }
    if (at + 2 > end) return 0;
    const uint32_t data = buf[at + 1];
    if (buf[at] == OPTION_JUMBO && data == 4 && at + 6 <= end) return read_be32(buf + at + 2);
    at += 2 + data;
  }
  return 0;
}

// The ports of the transport header at buf + at, read only from the first
// room bytes of the frame: TCP and UDP give theirs, ICMP (icmp: its
// protocol number in the family) its type and code as the high bytes; any
// other protocol, or a header cut off before them, leaves them 0. Each
// family keeps the width of its own lengths.
template <uint8_t icmp, class length>
[[gnu::always_inline]] inline void read_ports(const uint8_t* buf, length at, length room, uint8_t proto,
                                              uint16_t& srcport, uint16_t& dstport) {
  switch (proto) {
    case PROTO_UDP:
    case PROTO_TCP:
      if (room >= at + 4) {
        srcport = read_be16(buf + at);
        dstport = read_be16(buf + at + 2);
      }
      break;
    case icmp:
      if (room >= at + 2) {
        srcport = static_cast<uint16_t>(buf[at] << 8);
        dstport = static_cast<uint16_t>(buf[at + 1] << 8);
      }
      break;
    default:
      break;
  }
}

}  // namespace frame_layout

inline std::optional<traffic_key> decode_ipv4_at(const uint8_t* buf, uint32_t caplen, uint32_t at,
                                                 uint32_t wirelen) {
  using namespace frame_layout;
  // Too short for a 20-byte IPv4 header, or a first byte that is not
  // version 4 with a header length of 5 to 15 words (0x45 to 0x4F): not a
  // readable IPv4 packet.
  if (caplen < at + IP_MIN_HEADER || static_cast<uint8_t>(buf[at] - 0x45) > 0x0A) return std::nullopt;

  // The header fields straight from the frame: a copy of the whole header
  // read back in pieces would stall every frame on store forwarding.
  traffic_key key;
  std::memcpy(&key.src, buf + at + 12, sizeof key.src);
  std::memcpy(&key.dst, buf + at + 16, sizeof key.dst);
  key.proto = buf[at + 9];
  const uint16_t total = read_be16(buf + at + 2);
  key.size_from_frame = total == 0;
  key.size = total != 0 ? total : wire_length(caplen, wirelen) - at;

  // The transport header follows the IP options. Only the bytes that carry
  // the ports (or ICMP type and code) need to be captured; a header cut off
  // before them gives ports 0. The fragment fields are not looked at.
  const uint32_t transport = at + 4u * (buf[at] & 0x0Fu);
  read_ports<PROTO_ICMP>(buf, transport, caplen, key.proto, key.srcport, key.dstport);
  return key;
}

inline std::optional<traffic_key> decode_frame(const uint8_t* buf, uint32_t caplen, uint32_t wirelen) {
  using namespace frame_layout;
  // A frame too short for the headers read is not a readable IPv4 frame,
  // however its type field reads.
  if (caplen < ETHER_HEADER + IP_MIN_HEADER || buf[12] != 0x08 || buf[13] != 0x00) return std::nullopt;
  return decode_ipv4_at(buf, caplen, ETHER_HEADER, wirelen);
}

inline bool ipv6_frame_type(const uint8_t* buf, uint32_t caplen) {
  return caplen >= frame_layout::ETHER_HEADER && buf[12] == 0x86 && buf[13] == 0xDD;
}

inline std::optional<traffic_key6> decode_ipv6_at(const uint8_t* buf, uint32_t caplen, uint32_t at,
                                                  uint32_t wirelen, uint32_t padded_minimum) {
  using namespace frame_layout;
  const uint32_t ip = at;
  if (caplen < ip + IPV6_HEADER || (buf[ip] >> 4) != 6) return std::nullopt;

  traffic_key6 key;
  std::memcpy(key.src.bytes, buf + ip + 8, 16);
  std::memcpy(key.dst.bytes, buf + ip + 24, 16);
  const uint32_t payload = read_be16(buf + ip + 4);
  key.size = uint64_t{payload} + IPV6_HEADER;
  // A jumbogram's option, found below, takes this back.
  const uint32_t on_wire = wire_length(caplen, wirelen);
  if (payload == 0 && on_wire > padded_minimum) {
    key.size = on_wire - ip;
    key.size_from_frame = true;
  }

  // Where the datagram ends by its own account. A payload length of 0 is a
  // jumbogram's (its length is in the hop-by-hop header) or a datagram
  // without payload: no bound then but the capture.
  const uint64_t declared_end = payload != 0 ? uint64_t{ip} + IPV6_HEADER + payload : UINT64_MAX;
  uint8_t next = buf[ip + 6];
  at = ip + IPV6_HEADER;  // where the header that next names begins
  for (int walked = 0;; ++walked) {
    if (next != EXT_HOP_BY_HOP && next != EXT_ROUTING && next != EXT_DESTINATION && next != EXT_FRAGMENT) break;
    if (walked == IPV6_EXTENSIONS_MAX) {
      key.proto = next;
      return key;
    }
    const bool fragment = next == EXT_FRAGMENT;
    // The fragment header has a fixed length; the others give theirs in
    // 8-byte units after the first 8.
    if (caplen < at + (fragment ? FRAGMENT_HEADER : 2u)) {
      key.proto = next;
      return key;
    }
    const uint32_t length = fragment ? FRAGMENT_HEADER : (buf[at + 1] + 1u) * 8u;
    if (at + uint64_t{length} > declared_end) return std::nullopt;
    if (next == EXT_HOP_BY_HOP && payload == 0) {
      const uint32_t jumbo = jumbo_length(buf, at + 2, std::min(at + length, caplen));
      if (jumbo != 0) {
        key.size = uint64_t{jumbo} + IPV6_HEADER;
        key.size_from_frame = false;
      }
    }
    const bool later_fragment = fragment && (read_be16(buf + at + 2) & 0xFFF8u) != 0;
    next = buf[at];
    at += length;
    if (later_fragment) {
      // Its transport header went with the first fragment.
      key.proto = next;
      return key;
    }
  }

  key.proto = next;
  // The ports only from bytes the capture holds and the datagram covers.
  read_ports<PROTO_ICMPV6, uint64_t>(buf, at, std::min<uint64_t>(caplen, declared_end), next, key.srcport,
                                     key.dstport);
  return key;
}

inline std::optional<traffic_key6> decode_frame6(const uint8_t* buf, uint32_t caplen, uint32_t wirelen) {
  using namespace frame_layout;
  if (caplen < ETHER_HEADER + IPV6_HEADER || !ipv6_frame_type(buf, caplen)) return std::nullopt;
  return decode_ipv6_at(buf, caplen, ETHER_HEADER, wirelen, ETHER_MIN_FRAME);
}

inline ethernet_payload_at ethernet_payload(const uint8_t* buf, uint32_t caplen) {
  using namespace frame_layout;
  ethernet_payload_at p;
  if (caplen < ETHER_HEADER) return p;
  uint32_t type_at = 12;
  uint16_t type = read_be16(buf + type_at);
  for (int tags = 0; (type == ETHERTYPE_VLAN || type == ETHERTYPE_QINQ) && tags < VLAN_TAGS_MAX; ++tags) {
    type_at += VLAN_TAG;
    if (caplen < type_at + 2) return p;
    type = read_be16(buf + type_at);
  }
  p.type = type;
  p.offset = type_at + 2;
  return p;
}
