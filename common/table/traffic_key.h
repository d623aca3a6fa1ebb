// What a decoder reads from one captured frame or one flow record: the key
// that the accounting rules judge and the traffic table registers. Both
// agents' decoders fill it; neither the rules nor the table know where it
// came from.
#pragma once

#include <cstdint>

#include "common/base/ipv6.h"

struct traffic_key {
  uint32_t src = 0;      // network byte order, as the network lists hold them
  uint32_t dst = 0;
  uint8_t proto = 0;     // IP protocol number
  // A frame whose IP total length read 0 (a capture of the host's own
  // outgoing traffic under segmentation offload): its size is its length on
  // the wire less the link header. The agent counts such frames. It sits in
  // the padding after proto, so that the key stays 24 bytes.
  bool size_from_frame = false;
  uint16_t srcport = 0;  // host byte order; ICMP type and code times 256 for a frame
  uint16_t dstport = 0;
  uint64_t size = 0;     // bytes: a frame's IP total length, a flow's byte total (64 bits in IPFIX)
};

// The key of an IPv6 frame or flow record. The same fields; the size is
// wider, since a jumbogram's payload length alone may fill 32 bits.
struct traffic_key6 {
  ipv6_address src;
  ipv6_address dst;
  uint8_t proto = 0;     // the transport protocol after the extension headers
  bool size_from_frame = false;  // as above, for a payload length of 0 without a jumbogram's option
  uint16_t srcport = 0;  // host byte order; ICMPv6 type and code times 256 for a frame
  uint16_t dstport = 0;
  uint64_t size = 0;     // bytes: a frame's payload length plus its 40-byte header, a flow's byte total
};
static_assert(sizeof(traffic_key) == 24, "the key fills three words");
