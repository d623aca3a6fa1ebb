// Crafted Ethernet II frames for the decoder tests.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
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

inline bytes cut(bytes b, size_t length) {
  b.resize(length);
  return b;
}

}  // namespace frames
