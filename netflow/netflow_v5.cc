#include "netflow/netflow_v5.h"

#include <cstring>

#include "common/base/big_endian.h"

namespace {

// Addresses keep the wire's byte order: copied, not converted.
inline uint32_t raw32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void convert_record(const unsigned char* p, IPFlow5Stat& r) {
  r.srcaddr = raw32(p + 0);
  r.dstaddr = raw32(p + 4);
  r.nexthop = raw32(p + 8);
  r.input = read_be16(p + 12);
  r.output = read_be16(p + 14);
  r.dPkts = read_be32(p + 16);
  r.dOctets = read_be32(p + 20);
  r.First = read_be32(p + 24);
  r.Last = read_be32(p + 28);
  r.srcport = read_be16(p + 32);
  r.dstport = read_be16(p + 34);
  r.pad = p[36];
  r.tcp_flags = p[37];
  r.prot = p[38];
  r.tos = p[39];
  r.src_as = read_be16(p + 40);
  r.dst_as = read_be16(p + 42);
  r.src_mask = p[44];
  r.dst_mask = p[45];
  std::memcpy(&r.reserved, p + 46, sizeof r.reserved);
}

}  // namespace

bool convert_header(const unsigned char* data, size_t length, Flow5StatHdr& header) {
  if (length > FLOW5_BUFFER_SIZE) length = FLOW5_BUFFER_SIZE;
  unsigned char scratch[sizeof(Flow5StatHdr)];
  const unsigned char* h = v5_slice(data, length, 0, sizeof(Flow5StatHdr), scratch);
  std::memset(&header, 0, sizeof header);
  header.version = read_be16(h);
  if (header.version != 5) return false;
  header.count = read_be16(h + 2);
  header.SysUptime = read_be32(h + 4);
  header.unix_secs = read_be32(h + 8);
  header.unix_nsecs = read_be32(h + 12);
  header.flow_sequence = read_be32(h + 16);
  header.engine_type = h[20];
  header.engine_id = h[21];
  std::memcpy(&header.reserved, h + 22, sizeof header.reserved);
  return true;
}

bool convert_packet(const unsigned char* data, size_t length, IPStat5Msg& msg) {
  if (!convert_header(data, length, msg.header)) return false;
  if (length > FLOW5_BUFFER_SIZE) length = FLOW5_BUFFER_SIZE;
  unsigned char scratch[sizeof(IPFlow5Stat)];

  const int held = records_held(msg);
  for (int i = 0; i < held; ++i) {
    size_t offset = sizeof(Flow5StatHdr) + sizeof(IPFlow5Stat) * static_cast<size_t>(i);
    convert_record(v5_slice(data, length, offset, sizeof(IPFlow5Stat), scratch), msg.records[i]);
  }
  std::memset(&msg.records[held], 0, sizeof(IPFlow5Stat) * static_cast<size_t>(FLOW5_MAX_RECORDS - held));
  return true;
}

