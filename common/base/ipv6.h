// IPv6 addresses and networks as both agents hold them: the address as its
// sixteen bytes in network order, a network as its number and the mask of
// its prefix length, the membership tests the rules and the writers use, the
// text of an address in the RFC 5952 form, and the reading of an address or
// a CIDR network from a configuration line or a database text. Pure: no
// allocation, no system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

struct ipv6_address {
  uint8_t bytes[16] = {};

  friend bool operator==(const ipv6_address& a, const ipv6_address& b) {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
  }
};

struct ipv6_network {
  ipv6_address number;  // no bit set past the prefix
  ipv6_address mask;    // prefix ones, then zeros
  int prefix = 0;       // 0..128
};

// The mask of a prefix length (0..128).
ipv6_address ipv6_prefix_mask(int prefix);

// An IPv4 address (network byte order) as its IPv4-mapped IPv6 address,
// ::ffff:a.b.c.d: the form in which a dual-stack socket gives an IPv4
// sender, so that one list and one key hold sources of both families.
inline ipv6_address ipv4_mapped(uint32_t addr) {
  ipv6_address a;
  a.bytes[10] = 0xFF;
  a.bytes[11] = 0xFF;
  std::memcpy(a.bytes + 12, &addr, sizeof addr);
  return a;
}
inline bool is_ipv4_mapped(const ipv6_address& a) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.bytes, prefix, sizeof prefix) == 0;
}
// The IPv4 address (network byte order) of an IPv4-mapped address.
inline uint32_t mapped_ipv4(const ipv6_address& a) {
  uint32_t addr;
  std::memcpy(&addr, a.bytes + 12, sizeof addr);
  return addr;
}

inline bool on_ipv6_net(const ipv6_address& addr, const ipv6_network& net) {
  // Two 64-bit halves: the mask is applied byte for byte, so the halves'
  // byte order does not matter as long as all three are loaded alike.
  uint64_t a[2], m[2], n[2];
  std::memcpy(a, addr.bytes, 16);
  std::memcpy(m, net.mask.bytes, 16);
  std::memcpy(n, net.number.bytes, 16);
  return ((a[0] & m[0]) == n[0]) & ((a[1] & m[1]) == n[1]);
}

inline bool on_ipv6_netlist(const ipv6_address& addr, const std::vector<ipv6_network>& nets) {
  for (const ipv6_network& net : nets)
    if (on_ipv6_net(addr, net)) return true;
  return false;
}

// Whether a and b are equal under mask (the local-traffic rule).
inline bool same_under_mask(const ipv6_address& a, const ipv6_address& b, const ipv6_address& mask) {
  uint64_t x[2], y[2], m[2];
  std::memcpy(x, a.bytes, 16);
  std::memcpy(y, b.bytes, 16);
  std::memcpy(m, mask.bytes, 16);
  return (((x[0] ^ y[0]) & m[0]) | ((x[1] ^ y[1]) & m[1])) == 0;
}

// The longest text of an address ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"
// is 45 characters) with its NUL; a network adds "/128".
constexpr size_t IPV6_TEXT_SIZE = 46;
constexpr size_t IPV6_NETWORK_TEXT_SIZE = IPV6_TEXT_SIZE + 4;

// The RFC 5952 text of addr at at (IPV6_TEXT_SIZE bytes of room, no NUL
// written): lower-case hexadecimal without leading zeros, the first longest
// run of two or more zero groups as "::", and an IPv4-mapped address
// (::ffff:0:0/96) with its last 32 bits in dotted decimal. Returns the end.
char* put_ipv6_address(char* at, const ipv6_address& addr);

// The same text with its NUL, into out (at least IPV6_TEXT_SIZE bytes).
void ipv6_text(const ipv6_address& addr, char* out);

// An address in any text form inet_pton accepts for IPv6; false for
// anything else (an IPv4 address too).
bool parse_ipv6_address(std::string_view text, ipv6_address& out);

enum class ipv6_network_reading {
  ok,
  bad_text,   // not an address, a "/" and a prefix length 0..128 in decimal
  host_bits,  // an address with bits set past its prefix length
};

// "address/prefix" as one word, the prefix in plain decimal.
ipv6_network_reading parse_ipv6_network(std::string_view text, ipv6_network& out);

// A 32-bit digest of an address for the traffic table's buckets and index,
// the same on every machine (the bytes are read in network order).
inline uint32_t ipv6_fold(const ipv6_address& addr) {
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) {
    hi = hi << 8 | addr.bytes[i];
    lo = lo << 8 | addr.bytes[8 + i];
  }
  uint64_t x = (hi * 0x9E3779B97F4A7C15ull) ^ lo;
  x *= 0xC2B2AE3D27D4EB4Full;
  return static_cast<uint32_t>(x >> 32) ^ static_cast<uint32_t>(x);
}
