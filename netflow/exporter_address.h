// An exporter as the collector knows it: the full source address of its
// datagrams. The socket takes both families (udp_socket.h) and gives an IPv4
// sender as its IPv4-mapped address, so every exporter is held in sixteen
// bytes, in the template store's keys, the sequence table and the exporter
// list alike; an IPv4 exporter is still shown in dotted decimal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/ipv6.h"

struct exporter_address {
  ipv6_address bytes;

  exporter_address() = default;
  // An IPv4 exporter, its address in network byte order. Not explicit: an
  // IPv4 address names its exporter wherever one is asked for.
  exporter_address(uint32_t ipv4) : bytes(ipv4_mapped(ipv4)) {}
  explicit exporter_address(const ipv6_address& address) : bytes(address) {}

  bool is_ipv4() const { return is_ipv4_mapped(bytes); }
  // The IPv4 address (network byte order) of an IPv4 exporter.
  uint32_t ipv4() const { return mapped_ipv4(bytes); }

  friend bool operator==(const exporter_address& a, const exporter_address& b) { return a.bytes == b.bytes; }
};

// A 32-bit digest for the tables that an exporter keys.
inline uint32_t exporter_hash(const exporter_address& e) { return ipv6_fold(e.bytes); }

// An IPv4 exporter as a.b.c.d, any other in the RFC 5952 form, with a NUL,
// into out (EXPORTER_TEXT_SIZE bytes).
constexpr size_t EXPORTER_TEXT_SIZE = IPV6_TEXT_SIZE;
void exporter_text(const exporter_address& e, char* out);

// The text of one exporter in a buffer of its own, for a message that shows
// one or two: exporter_name(e).text.
struct exporter_name {
  explicit exporter_name(const exporter_address& e) { exporter_text(e, text); }
  char text[EXPORTER_TEXT_SIZE];
};
