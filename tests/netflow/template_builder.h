// Builds NetFlow v9 and IPFIX datagrams set by set in wire order, for the
// tests: templates, options templates, withdrawals and data records made of
// raw field values.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace nf_test {

using bytes = std::vector<unsigned char>;

// Big-endian, high byte first; the headers, set headers and field specifiers below are all written
// through this and put32.
inline void put16(bytes& b, uint16_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
inline void put32(bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
// A number of n bytes, big-endian.
inline bytes number(uint64_t v, unsigned n) {
  // n may be at most 8, since the shift must stay below 64 bits. Bytes of v above n are dropped:
  // number(300, 1) gives the single byte 44.
  bytes b(n);
  for (unsigned i = 0; i < n; ++i) b[n - 1 - i] = static_cast<unsigned char>(v >> (8 * i));
  return b;
}
inline bytes v4(const char* dotted) {
  // inet_addr already returns network byte order, so the four bytes are copied from memory as they
  // lie, without a swap.
  uint32_t a = inet_addr(dotted);
  const auto* p = reinterpret_cast<const unsigned char*>(&a);
  return bytes(p, p + 4);
}
inline bytes v6(const char* text) {
  bytes b(16);
  inet_pton(AF_INET6, text, b.data());
  return b;
}
// An IPFIX variable-length value: one length byte, or 255 and two.
inline bytes variable(const std::string& text) {
  bytes b;
  // 255 itself is the marker for the long form, so 254 is the longest text with a one-byte length.
  // A text of 300 bytes starts with 255, 1, 44.
  if (text.size() < 255) {
    b.push_back(static_cast<unsigned char>(text.size()));
  } else {
    b.push_back(255);
    put16(b, static_cast<uint16_t>(text.size()));
  }
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

struct field {
  uint16_t type;
  uint16_t length;
  uint32_t enterprise = 0;  // IPFIX: non-zero sets the enterprise bit
};

// The usual IPv4 flow template: addresses, ports, protocol, input, bytes
// (of octet_bytes), packets.
inline std::vector<field> ipv4_fields(uint16_t octet_bytes = 4) {
  // ipv4_record writes its values in this same order and with these widths; change both together,
  // and pass both the same octet_bytes.
  return {{8, 4}, {12, 4}, {7, 2}, {11, 2}, {4, 1}, {10, 2}, {1, octet_bytes}, {2, 4}};
}
inline bytes ipv4_record(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint8_t proto,
                         uint16_t input, uint64_t octets, uint16_t octet_bytes = 4, uint32_t pkts = 1) {
  bytes r;
  for (const bytes& part : {v4(src), v4(dst), number(sport, 2), number(dport, 2), number(proto, 1),
                            number(input, 2), number(octets, octet_bytes), number(pkts, 4)})
    r.insert(r.end(), part.begin(), part.end());
  return r;
}

// Sets are appended in call order and each call returns the builder for chaining; done() fills in
// the header field that depends on them.
class export_datagram {
 public:
  // version 9 or 10.
  explicit export_datagram(uint16_t version, uint32_t sequence = 0, uint32_t domain = 0, uint32_t clock = 1000)
      : version_(version) {
    put16(bytes_, version);
    put16(bytes_, 0);  // v9: count; IPFIX: message length, both set at the end
    if (version == 9) {
      put32(bytes_, clock);       // SysUptime
      put32(bytes_, 1700000000);  // unix_secs
      put32(bytes_, sequence);
      put32(bytes_, domain);
    } else {
      put32(bytes_, clock);  // export time
      put32(bytes_, sequence);
      put32(bytes_, domain);
    }
  }

  export_datagram& templates(uint16_t id, const std::vector<field>& fields) {
    bytes body;
    put16(body, id);
    put16(body, static_cast<uint16_t>(fields.size()));
    put_fields(body, fields);
    // Template sets have id 0 in v9 and 2 in IPFIX; each call makes a set holding one template.
    return set(version_ == 9 ? 0 : 2, body);
  }
  export_datagram& options(uint16_t id, const std::vector<field>& scope, const std::vector<field>& fields) {
    bytes body;
    put16(body, id);
    if (version_ == 9) {
      // v9 gives the two lengths in bytes, four per field, while IPFIX gives the count of all
      // fields and then of the scope fields. One scope field and two others give 4 and 8 in v9, 3
      // and 1 in IPFIX.
      put16(body, static_cast<uint16_t>(4 * scope.size()));
      put16(body, static_cast<uint16_t>(4 * fields.size()));
    } else {
      put16(body, static_cast<uint16_t>(scope.size() + fields.size()));
      put16(body, static_cast<uint16_t>(scope.size()));
    }
    put_fields(body, scope);
    put_fields(body, fields);
    return set(version_ == 9 ? 1 : 3, body);
  }
  // IPFIX: a template record without fields.
  export_datagram& withdraw(uint16_t id, bool options_set = false) {
    bytes body;
    put16(body, id);
    put16(body, 0);
    // An id of 2 or 3 equal to the set's own withdraws all templates of that kind in the domain.
    return set(options_set ? 3 : 2, body);
  }
  export_datagram& data(uint16_t id, const std::vector<bytes>& records, size_t padding = 0) {
    bytes body;
    for (const bytes& r : records) body.insert(body.end(), r.begin(), r.end());
    // The padding is part of the body, so the set length covers it.
    body.insert(body.end(), padding, 0);
    return set(id, body);
  }
  export_datagram& raw_set(uint16_t id, const bytes& body) { return set(id, body); }

  bytes done() const {
    // Works on a copy, so the builder stays unchanged and the result outlives a temporary builder.
    bytes b = bytes_;
    if (version_ == 10) {
      b[2] = static_cast<unsigned char>(b.size() >> 8);
      b[3] = static_cast<unsigned char>(b.size());
    } else {
      b[2] = static_cast<unsigned char>(sets_ >> 8);
      b[3] = static_cast<unsigned char>(sets_);
    }
    return b;
  }

 private:
  void put_fields(bytes& body, const std::vector<field>& fields) const {
    for (const field& f : fields) {
      // The top bit of the type announces four more bytes with the enterprise number, making the
      // specifier eight bytes long.
      put16(body, static_cast<uint16_t>(f.type | (f.enterprise ? 0x8000 : 0)));
      put16(body, f.length);
      if (f.enterprise) put32(body, f.enterprise);
    }
  }
  export_datagram& set(uint16_t id, const bytes& body) {
    put16(bytes_, id);
    // The length includes the set's own four-byte header, so an empty body gives 4. It has 16
    // bits: a body may have at most 65531 bytes.
    put16(bytes_, static_cast<uint16_t>(body.size() + 4));
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    ++sets_;
    return *this;
  }

  uint16_t version_;
  uint16_t sets_ = 0;
  bytes bytes_;
};

}  // namespace nf_test
