// One flow record of a template-based export (NetFlow v9, IPFIX) as the
// decoders hand it on: the fields the accounting reads, in host byte order
// except the addresses, which keep the wire's order (an IPv4 address is the
// first four bytes, as the configured network lists hold theirs).
#pragma once

#include <cstdint>
#include <cstring>

struct flow_address {
  uint8_t family = 0;              // 4 or 6; 0 when the record carried none
  unsigned char bytes[16] = {};    // wire order; IPv4 in the first four

  uint32_t v4() const {
    uint32_t a;
    std::memcpy(&a, bytes, sizeof a);
    return a;
  }
};

// Where first and last switched come from: the exporter's uptime in
// milliseconds, or milliseconds since the epoch.
enum class flow_clock : uint8_t { none, uptime_ms, epoch_ms };

struct flow_record {
  flow_address src;
  flow_address dst;
  uint8_t proto = 0;
  uint16_t srcport = 0;
  uint16_t dstport = 0;
  uint64_t octets = 0;   // octetDeltaCount, 32 or 64 bits on the wire
  uint64_t packets = 0;
  uint32_t input = 0;    // input interface: it becomes the device
  flow_clock clock = flow_clock::none;
  uint64_t first = 0;
  uint64_t last = 0;
  // Its sampling: the sampler named by FLOW_SAMPLER_ID (48) or selectorId
  // (302), 0 without one; a samplingInterval (34) of the record itself, 0
  // without one. domain: the v9 source id or IPFIX observation domain.
  uint32_t sampler = 0;
  uint32_t domain = 0;
  uint64_t interval = 0;
};

// What an options record of an exporter's domain tells of a sampler: its
// interval (and the packets left out between samples, when it says so) as
// sent, and the rate, 1 in rate, that follows from all its fields; 0 when
// no rate follows (fields missing or zero).
struct sampler_announcement {
  uint32_t sampler = 0;
  uint64_t interval = 0;
  uint64_t space = 0;
  uint64_t rate = 0;
};
