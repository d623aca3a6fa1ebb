// Crafted Ethernet II frames for the decoder tests.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace frames {

using bytes = std::vector<uint8_t>;

inline uint32_t addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

inline void put16(bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline bytes ethernet(uint16_t ethertype) {
  bytes b = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  put16(b, ethertype);
  return b;
}

// An IPv4 frame; ihl above 5 adds option bytes (0xEE, which would show as
// port 0xEEEE if read as a transport header). tot_len 0: the real length.
inline bytes ipv4(const char* src, const char* dst, uint8_t proto, const bytes& transport,
                  uint8_t ihl = 5, uint16_t tot_len = 0) {
  bytes b = ethernet(0x0800);
  b.push_back(static_cast<uint8_t>(0x40 | ihl));
  b.push_back(0);
  put16(b, tot_len ? tot_len : static_cast<uint16_t>(4 * ihl + transport.size()));
  put16(b, 0x1234);  // id
  put16(b, 0x4000);  // don't fragment
  b.push_back(64);
  b.push_back(proto);
  put16(b, 0);  // checksum: not looked at
  uint32_t s = addr(src), d = addr(dst);
  const auto* sp = reinterpret_cast<const uint8_t*>(&s);
  const auto* dp = reinterpret_cast<const uint8_t*>(&d);
  b.insert(b.end(), sp, sp + 4);
  b.insert(b.end(), dp, dp + 4);
  for (int i = 5; i < ihl; ++i) b.insert(b.end(), {0xEE, 0xEE, 0xEE, 0xEE});
  b.insert(b.end(), transport.begin(), transport.end());
  return b;
}

inline bytes tcp(uint16_t sport, uint16_t dport) {
  bytes b;
  put16(b, sport);
  put16(b, dport);
  b.resize(20, 0);
  b[12] = 0x50;
  return b;
}

inline bytes udp(uint16_t sport, uint16_t dport) {
  bytes b;
  put16(b, sport);
  put16(b, dport);
  b.resize(8, 0);
  return b;
}

inline bytes icmp(uint8_t type, uint8_t code) {
  bytes b = {type, code};
  b.resize(8, 0);
  return b;
}

// An IPv6 frame: the header with next as its first next-header value, then
// the bytes after it (extension headers and transport header).
// payload_length: the payload's real length unless given.
inline bytes ipv6(const char* src, const char* dst, uint8_t next, const bytes& after, int payload_length = -1) {
  bytes b = ethernet(0x86DD);
  b.insert(b.end(), {0x60, 0x00, 0x00, 0x00});  // version 6, class and flow 0
  put16(b, static_cast<uint16_t>(payload_length < 0 ? after.size() : static_cast<size_t>(payload_length)));
  b.push_back(next);
  b.push_back(64);
  uint8_t s[16], d[16];
  inet_pton(AF_INET6, src, s);
  inet_pton(AF_INET6, dst, d);
  b.insert(b.end(), s, s + 16);
  b.insert(b.end(), d, d + 16);
  b.insert(b.end(), after.begin(), after.end());
  return b;
}

// A hop-by-hop, routing or destination-options header of (units + 1) * 8
// bytes, filled with Pad1 options, naming next.
inline bytes extension(uint8_t next, uint8_t units = 0) {
  bytes b((units + 1u) * 8u, 0);
  b[0] = next;
  b[1] = units;
  return b;
}

// A fragment header; offset in 8-byte units.
inline bytes fragment(uint8_t next, uint16_t offset, bool more) {
  bytes b = {next, 0};
  put16(b, static_cast<uint16_t>(offset << 3 | (more ? 1 : 0)));
  b.insert(b.end(), {0x12, 0x34, 0x56, 0x78});
  return b;
}

// A hop-by-hop header with one Jumbo Payload option.
inline bytes jumbo(uint8_t next, uint32_t length) {
  bytes b = {next, 0, 0xC2, 4};
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(length >> shift));
  return b;
}

inline bytes join(std::initializer_list<bytes> parts) {
  bytes b;
  for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// An IPv4 frame with another total length, 0 too.
inline bytes with_total_length(bytes b, uint16_t total) {
  b[16] = static_cast<uint8_t>(total >> 8);
  b[17] = static_cast<uint8_t>(total);
  return b;
}

// The frame padded with zeros to length bytes, as it went on the wire.
inline bytes pad(bytes b, size_t length) {
  b.resize(length, 0);
  return b;
}

inline bytes cut(bytes b, size_t length) {
  b.resize(length);
  return b;
}

}  // namespace frames
