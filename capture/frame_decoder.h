// The frame decoder: the captured bytes of one Ethernet II frame in, its key
// out. It knows no rules, no counters and no table, and no pcap handle. It
// runs for every captured frame and is inline, so that the road that calls
// it compiles into one function.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "common/traffic_key.h"

// The key of a readable IPv4 frame: addresses, protocol, the ports (TCP and
// UDP from the transport header after any IP options, ICMP type and code
// times 256, 0 for another protocol or when the capture cut them off) and
// the IP total length as size. Nothing when the frame is not a readable IPv4
// frame: too short for the Ethernet II header and a 20-byte IPv4 header, a
// type other than IPv4, or a header length below 5 words. Reads nothing at
// or beyond buf + caplen.
inline std::optional<traffic_key> decode_frame(const uint8_t* buf, uint32_t caplen);

namespace frame_layout {

constexpr uint32_t ETHER_HEADER = 14;
constexpr uint32_t IP_MIN_HEADER = 20;
// Offsets of the IPv4 header fields read, from the start of the frame.
constexpr uint32_t IP_TOTAL_LENGTH = ETHER_HEADER + 2;
constexpr uint32_t IP_PROTOCOL = ETHER_HEADER + 9;
constexpr uint32_t IP_SOURCE = ETHER_HEADER + 12;
constexpr uint32_t IP_DESTINATION = ETHER_HEADER + 16;

constexpr uint8_t PROTO_ICMP = 1;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;

inline uint16_t read_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace frame_layout

inline std::optional<traffic_key> decode_frame(const uint8_t* buf, uint32_t caplen) {
  using namespace frame_layout;
  // A frame too short for the headers read below is not a readable IPv4
  // frame, however its type field reads.
  if (caplen < ETHER_HEADER + IP_MIN_HEADER || buf[12] != 0x08 || buf[13] != 0x00 ||
      (buf[ETHER_HEADER] & 0x0F) < 5)
    return std::nullopt;

  // The header fields straight from the frame: a copy of the whole header
  // read back in pieces would stall every frame on store forwarding.
  traffic_key key;
  std::memcpy(&key.src, buf + IP_SOURCE, sizeof key.src);
  std::memcpy(&key.dst, buf + IP_DESTINATION, sizeof key.dst);
  key.proto = buf[IP_PROTOCOL];
  key.size = read_be16(buf + IP_TOTAL_LENGTH);

  // The transport header follows the IP options. Only the bytes that carry
  // the ports (or ICMP type and code) need to be captured; a header cut off
  // before them gives ports 0. The fragment fields are not looked at.
  const uint32_t transport = ETHER_HEADER + 4u * (buf[ETHER_HEADER] & 0x0Fu);
  switch (key.proto) {
    case PROTO_UDP:
    case PROTO_TCP:
      if (caplen >= transport + 4) {
        key.srcport = read_be16(buf + transport);
        key.dstport = read_be16(buf + transport + 2);
      }
      break;
    case PROTO_ICMP:
      if (caplen >= transport + 2) {
        key.srcport = static_cast<uint16_t>(buf[transport] << 8);
        key.dstport = static_cast<uint16_t>(buf[transport + 1] << 8);
      }
      break;
    default:
      break;
  }
  return key;
}
