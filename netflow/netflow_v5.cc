/*
 * Converts a received datagram in two stages. convert_header pads and checks the header, and
 * convert_packet goes on to the records only once that has accepted the version. Both fetch bytes
 * through v5_slice, so the field reads need no length checks of their own.
 */
#include "netflow/netflow_v5.h"

#include <cstddef>
#include <cstring>

#include "common/base/big_endian.h"

namespace {

// Addresses keep the wire's byte order: copied, not converted.
inline uint32_t raw32(const unsigned char* p) {
  uint32_t v;
  // The received bytes carry no alignment promise, so the four bytes are copied rather than read
  // through a cast pointer.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Every field where the wire layout (IPFlow5Stat) puts it, as read_v5_flows
// reads the ones it hands on.
void convert_record(const unsigned char* p, IPFlow5Stat& r) {
  r.srcaddr = raw32(p + offsetof(IPFlow5Stat, srcaddr));
  r.dstaddr = raw32(p + offsetof(IPFlow5Stat, dstaddr));
  r.nexthop = raw32(p + offsetof(IPFlow5Stat, nexthop));
  r.input = read_be16(p + offsetof(IPFlow5Stat, input));
  r.output = read_be16(p + offsetof(IPFlow5Stat, output));
  r.dPkts = read_be32(p + offsetof(IPFlow5Stat, dPkts));
  r.dOctets = read_be32(p + offsetof(IPFlow5Stat, dOctets));
  r.First = read_be32(p + offsetof(IPFlow5Stat, First));
  r.Last = read_be32(p + offsetof(IPFlow5Stat, Last));
  r.srcport = read_be16(p + offsetof(IPFlow5Stat, srcport));
  r.dstport = read_be16(p + offsetof(IPFlow5Stat, dstport));
  r.pad = p[offsetof(IPFlow5Stat, pad)];
  r.tcp_flags = p[offsetof(IPFlow5Stat, tcp_flags)];
  r.prot = p[offsetof(IPFlow5Stat, prot)];
  r.tos = p[offsetof(IPFlow5Stat, tos)];
  r.src_as = read_be16(p + offsetof(IPFlow5Stat, src_as));
  r.dst_as = read_be16(p + offsetof(IPFlow5Stat, dst_as));
  r.src_mask = p[offsetof(IPFlow5Stat, src_mask)];
  r.dst_mask = p[offsetof(IPFlow5Stat, dst_mask)];
  // Copied as raw bytes, so unlike the numeric fields above it stays in wire order.
  std::memcpy(&r.reserved, p + offsetof(IPFlow5Stat, reserved), sizeof r.reserved);
}

}  // namespace

bool convert_header(const unsigned char* data, size_t length, Flow5StatHdr& header) {
  if (length > FLOW5_BUFFER_SIZE) length = FLOW5_BUFFER_SIZE;
  unsigned char scratch[sizeof(Flow5StatHdr)];
  // A datagram of 10 bytes gives h those 10 and 14 zeros: count and SysUptime are real, unix_secs
  // keeps just its upper half.
  const unsigned char* h = v5_slice(data, length, 0, sizeof(Flow5StatHdr), scratch);
  // Cleared before the version check, so a refused header holds zeros beside its version.
  std::memset(&header, 0, sizeof header);
  header.version = read_be16(h + offsetof(Flow5StatHdr, version));
  if (header.version != 5) return false;
  header.count = read_be16(h + offsetof(Flow5StatHdr, count));
  header.SysUptime = read_be32(h + offsetof(Flow5StatHdr, SysUptime));
  header.unix_secs = read_be32(h + offsetof(Flow5StatHdr, unix_secs));
  header.unix_nsecs = read_be32(h + offsetof(Flow5StatHdr, unix_nsecs));
  header.flow_sequence = read_be32(h + offsetof(Flow5StatHdr, flow_sequence));
  header.engine_type = h[offsetof(Flow5StatHdr, engine_type)];
  header.engine_id = h[offsetof(Flow5StatHdr, engine_id)];
  std::memcpy(&header.reserved, h + offsetof(Flow5StatHdr, reserved), sizeof header.reserved);
  return true;
}

bool convert_packet(const unsigned char* data, size_t length, IPStat5Msg& msg) {
  if (!convert_header(data, length, msg.header)) return false;
  // convert_header cut its own copy of length, so the cut is repeated here.
  if (length > FLOW5_BUFFER_SIZE) length = FLOW5_BUFFER_SIZE;
  unsigned char scratch[sizeof(IPFlow5Stat)];

  const int held = records_held(msg);
  // header.count keeps the exporter's figure: with 40 announced, 30 are converted.
  for (int i = 0; i < held; ++i) {
    // The last slot, i = 29, starts at 24 + 48 * 29 = 1416 and ends at 1464, exactly
    // FLOW5_BUFFER_SIZE.
    size_t offset = sizeof(Flow5StatHdr) + sizeof(IPFlow5Stat) * static_cast<size_t>(i);
    convert_record(v5_slice(data, length, offset, sizeof(IPFlow5Stat), scratch), msg.records[i]);
  }
  // With all 30 slots held the size is 0 and nothing is written.
  std::memset(&msg.records[held], 0, sizeof(IPFlow5Stat) * static_cast<size_t>(FLOW5_MAX_RECORDS - held));
  return true;
}

