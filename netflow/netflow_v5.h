// The NetFlow version 5 export datagram: its layout as the agent holds it
// (header, then up to 30 flow records), convert_packet, which turns the
// received bytes into that form with the numeric fields in host byte order,
// and read_v5_flows, which hands the records of the received bytes on as the
// flow records that the template-based formats give (template_formats.h).
//
// Addresses stay in network byte order, as the configured network lists hold
// theirs. The layout is the wire layout, so the records sit where the wire
// puts them and tests can build datagrams field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/base/big_endian.h"
#include "netflow/template_formats.h"

using ipaddrtype = uint32_t;

struct Flow5StatHdr {
  uint16_t version;
  uint16_t count;          // records that follow, as the exporter says
  uint32_t SysUptime;
  uint32_t unix_secs;
  uint32_t unix_nsecs;
  uint32_t flow_sequence;  // sequence number of this datagram's first record
  uint8_t engine_type;
  uint8_t engine_id;
  uint16_t reserved;
};

struct IPFlow5Stat {
  ipaddrtype srcaddr;
  ipaddrtype dstaddr;
  ipaddrtype nexthop;
  uint16_t input;
  uint16_t output;
  uint32_t dPkts;
  uint32_t dOctets;
  uint32_t First;
  uint32_t Last;
  uint16_t srcport;
  uint16_t dstport;
  uint8_t pad;
  uint8_t tcp_flags;
  uint8_t prot;
  uint8_t tos;
  uint16_t src_as;
  uint16_t dst_as;
  uint8_t src_mask;
  uint8_t dst_mask;
  uint16_t reserved;
};

constexpr int FLOW5_MAX_RECORDS = 30;

struct IPStat5Msg {
  Flow5StatHdr header;
  IPFlow5Stat records[FLOW5_MAX_RECORDS];
};

static_assert(sizeof(Flow5StatHdr) == 24);
static_assert(offsetof(Flow5StatHdr, count) == 2);
static_assert(offsetof(Flow5StatHdr, SysUptime) == 4);
static_assert(offsetof(Flow5StatHdr, unix_secs) == 8);
static_assert(offsetof(Flow5StatHdr, unix_nsecs) == 12);
static_assert(offsetof(Flow5StatHdr, flow_sequence) == 16);
static_assert(offsetof(Flow5StatHdr, engine_type) == 20);
static_assert(offsetof(Flow5StatHdr, engine_id) == 21);
static_assert(offsetof(Flow5StatHdr, reserved) == 22);
static_assert(sizeof(IPFlow5Stat) == 48);
static_assert(offsetof(IPFlow5Stat, dstaddr) == 4);
static_assert(offsetof(IPFlow5Stat, nexthop) == 8);
static_assert(offsetof(IPFlow5Stat, input) == 12);
static_assert(offsetof(IPFlow5Stat, output) == 14);
static_assert(offsetof(IPFlow5Stat, dPkts) == 16);
static_assert(offsetof(IPFlow5Stat, dOctets) == 20);
static_assert(offsetof(IPFlow5Stat, First) == 24);
static_assert(offsetof(IPFlow5Stat, Last) == 28);
static_assert(offsetof(IPFlow5Stat, srcport) == 32);
static_assert(offsetof(IPFlow5Stat, dstport) == 34);
static_assert(offsetof(IPFlow5Stat, pad) == 36);
static_assert(offsetof(IPFlow5Stat, tcp_flags) == 37);
static_assert(offsetof(IPFlow5Stat, prot) == 38);
static_assert(offsetof(IPFlow5Stat, tos) == 39);
static_assert(offsetof(IPFlow5Stat, src_as) == 40);
static_assert(offsetof(IPFlow5Stat, dst_as) == 42);
static_assert(offsetof(IPFlow5Stat, src_mask) == 44);
static_assert(offsetof(IPFlow5Stat, dst_mask) == 45);
static_assert(offsetof(IPFlow5Stat, reserved) == 46);
static_assert(sizeof(IPStat5Msg) == 1464);
static_assert(offsetof(IPStat5Msg, records) == 24);

// The receive buffer: one datagram of at most 30 records; longer datagrams
// are cut to it by the socket layer.
constexpr size_t FLOW5_BUFFER_SIZE = sizeof(IPStat5Msg);

// The records of a converted datagram that the buffer holds: the header's
// count, but never more than the 30 the buffer has room for.
inline int records_held(const Flow5StatHdr& header) {
  return header.count < FLOW5_MAX_RECORDS ? header.count : FLOW5_MAX_RECORDS;
}
inline int records_held(const IPStat5Msg& msg) { return records_held(msg.header); }

// The bytes at [offset, offset + size) of a datagram of length bytes: in
// place when it carried them all, otherwise what it carried followed by
// zeros in scratch (size bytes of room).
inline const unsigned char* v5_slice(const unsigned char* data, size_t length, size_t offset, size_t size,
                                     unsigned char* scratch) {
  if (offset + size <= length) [[likely]]
    return data + offset;
  std::memset(scratch, 0, size);
  if (offset < length) std::memcpy(scratch, data + offset, length - offset);
  return scratch;
}

// Converts the header of the received bytes (length of them) into header, as
// convert_packet does; false for a version other than 5 (only the version is
// then stored).
bool convert_header(const unsigned char* data, size_t length, Flow5StatHdr& header);

// Converts the received bytes (length of them, at most FLOW5_BUFFER_SIZE are
// looked at) into msg. Bytes the datagram did not carry read as zero, so a
// short datagram reads as version 0 and records counted but not sent read as
// all-zero records. For a version other than 5 only the version is stored
// and false comes back (the caller tells the operator, version_notice.h); otherwise the header and the records held are converted, with
// the other record slots zero. Never reads past length.
bool convert_packet(const unsigned char* data, size_t length, IPStat5Msg& msg);

// Hands each record that the datagram holds (length bytes, header as
// convert_header made it: records_held of them, as convert_packet holds
// them, a record the datagram cut short or left out read as zeros) to sink:
// IPv4 addresses, the flow's byte total as its octets, its packets, ports,
// protocol and input interface. The record is read from the received bytes,
// only the fields handed on: the receive path converts nothing else. A sink
// of a final class is called directly, not through the table of virtuals.
template <typename Sink>
void read_v5_flows(const unsigned char* data, size_t length, const Flow5StatHdr& header, Sink& sink) {
  if (length > FLOW5_BUFFER_SIZE) length = FLOW5_BUFFER_SIZE;
  const int held = records_held(header);
  unsigned char scratch[sizeof(IPFlow5Stat)];
  for (int i = 0; i < held; ++i) {
    const unsigned char* p = v5_slice(data, length, sizeof(Flow5StatHdr) + sizeof(IPFlow5Stat) * static_cast<size_t>(i),
                                      sizeof(IPFlow5Stat), scratch);
    flow_record record;
    record.src.family = 4;
    std::memcpy(record.src.bytes, p + offsetof(IPFlow5Stat, srcaddr), 4);
    record.dst.family = 4;
    std::memcpy(record.dst.bytes, p + offsetof(IPFlow5Stat, dstaddr), 4);
    record.proto = p[offsetof(IPFlow5Stat, prot)];
    record.srcport = read_be16(p + offsetof(IPFlow5Stat, srcport));
    record.dstport = read_be16(p + offsetof(IPFlow5Stat, dstport));
    record.octets = read_be32(p + offsetof(IPFlow5Stat, dOctets));
    record.packets = read_be32(p + offsetof(IPFlow5Stat, dPkts));
    record.input = read_be16(p + offsetof(IPFlow5Stat, input));
    sink.flow(record);
  }
}
