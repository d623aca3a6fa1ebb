// Builds sFlow v5 datagrams in XDR, for the tests: a header, then samples
// made of records; lengths are filled in unless a test sets them to lie.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace sflow_test {

using bytes = std::vector<uint8_t>;

inline void put32(bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}
inline void put_bytes(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void pad4(bytes& b) {
  while (b.size() % 4 != 0) b.push_back(0);
}
inline bytes ipv4_bytes(const char* dotted) {
  bytes b(4);
  inet_pton(AF_INET, dotted, b.data());
  return b;
}
inline bytes ipv6_bytes(const char* text) {
  bytes b(16);
  inet_pton(AF_INET6, text, b.data());
  return b;
}

// One record: format (enterprise << 12 | format) and its data.
inline bytes record(uint32_t format, const bytes& data) {
  bytes b;
  put32(b, format);
  put32(b, static_cast<uint32_t>(data.size()));
  put_bytes(b, data);
  return b;
}

// A raw packet header record of header protocol proto (1 Ethernet, 11
// IPv4, 12 IPv6); frame_length 0: the header's length plus a 4-byte FCS.
// header_length_said: the header length field, when it should lie.
inline bytes raw_header(const bytes& packet, uint32_t proto = 1, uint32_t frame_length = 0,
                        int64_t header_length_said = -1) {
  bytes d;
  put32(d, proto);
  put32(d, frame_length ? frame_length : static_cast<uint32_t>(packet.size() + 4));
  put32(d, 4);  // stripped: the FCS
  put32(d, header_length_said < 0 ? static_cast<uint32_t>(packet.size()) : static_cast<uint32_t>(header_length_said));
  put_bytes(d, packet);
  pad4(d);
  return record(1, d);
}

inline bytes sampled_ipv4(uint32_t length, uint8_t proto, const char* src, const char* dst, uint16_t sport,
                          uint16_t dport) {
  bytes d;
  put32(d, length);
  put32(d, proto);
  put_bytes(d, ipv4_bytes(src));
  put_bytes(d, ipv4_bytes(dst));
  put32(d, sport);
  put32(d, dport);
  put32(d, 0x18);  // TCP flags
  put32(d, 0);     // TOS
  return record(3, d);
}

inline bytes sampled_ipv6(uint32_t length, uint8_t proto, const char* src, const char* dst, uint16_t sport,
                          uint16_t dport) {
  bytes d;
  put32(d, length);
  put32(d, proto);
  put_bytes(d, ipv6_bytes(src));
  put_bytes(d, ipv6_bytes(dst));
  put32(d, sport);
  put32(d, dport);
  put32(d, 0);
  put32(d, 0);
  return record(4, d);
}

struct flow_fields {
  uint32_t sequence = 1;
  uint32_t source_type = 0;
  uint32_t source_index = 3;
  uint32_t rate = 1;
  uint32_t pool = 1;
  uint32_t drops = 0;
  uint32_t input = 3;
  int64_t records_said = -1;  // the record count, when it should lie
};

// A flow sample (0:1), or an expanded one (0:3), holding records.
inline bytes flow_sample(const flow_fields& f, const std::vector<bytes>& records, bool expanded = false) {
  bytes d;
  put32(d, f.sequence);
  if (expanded) {
    put32(d, f.source_type);
    put32(d, f.source_index);
  } else {
    put32(d, f.source_type << 24 | f.source_index);
  }
  put32(d, f.rate);
  put32(d, f.pool);
  put32(d, f.drops);
  if (expanded) {
    put32(d, 0);
    put32(d, f.input);
    put32(d, 0);
    put32(d, 9);
  } else {
    put32(d, f.input);  // format 0: an ifIndex
    put32(d, 9);
  }
  put32(d, f.records_said < 0 ? static_cast<uint32_t>(records.size()) : static_cast<uint32_t>(f.records_said));
  for (const bytes& r : records) put_bytes(d, r);
  return record(expanded ? 3 : 1, d);  // a sample's format and length sit as a record's do
}

// A counter sample (0:2) with one generic interface record of zeros.
inline bytes counter_sample() {
  bytes d;
  put32(d, 7);  // sequence
  put32(d, 3);  // source
  put32(d, 1);  // one record
  put_bytes(d, record(1, bytes(88, 0)));
  return record(2, d);
}

struct header_fields {
  const char* agent = "192.0.2.10";  // IPv6 when it has a colon
  uint32_t sub_agent = 0;
  uint32_t sequence = 1;
  int64_t samples_said = -1;
};

inline bytes datagram(const header_fields& h, const std::vector<bytes>& samples) {
  bytes b;
  put32(b, 5);
  if (std::strchr(h.agent, ':') != nullptr) {
    put32(b, 2);
    put_bytes(b, ipv6_bytes(h.agent));
  } else {
    put32(b, 1);
    put_bytes(b, ipv4_bytes(h.agent));
  }
  put32(b, h.sub_agent);
  put32(b, h.sequence);
  put32(b, 123456);  // uptime
  put32(b, h.samples_said < 0 ? static_cast<uint32_t>(samples.size()) : static_cast<uint32_t>(h.samples_said));
  for (const bytes& s : samples) put_bytes(b, s);
  return b;
}

}  // namespace sflow_test
