#include "netflow/template_formats.h"

namespace {

// An unsigned number of 1 to 8 bytes (reduced-size encoding); false for
// other lengths, which no counter the accounting reads can have.
bool wire_number(const unsigned char* p, size_t n, uint64_t& value) {
  if (n == 0 || n > 8) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  value = v;
  return true;
}

void take_address(flow_address& a, const unsigned char* p, size_t n) {
  if (n == 4) {
    a.family = 4;
    std::memcpy(a.bytes, p, 4);
  } else if (n == 16) {
    a.family = 6;
    std::memcpy(a.bytes, p, 16);
  }
}

struct record_facts {
  bool octets = false;
  bool icmp_type_code = false;
  uint16_t type_code = 0;
  bool sampling = false;
  uint64_t interval = 0;
  uint64_t space = 0;
};

// One field of a flow record.
void take_flow_field(uint16_t type, const unsigned char* p, size_t n, flow_record& r, record_facts& facts) {
  uint64_t v = 0;
  switch (type) {
    case 1:
      if (wire_number(p, n, v)) {
        r.octets = v;
        facts.octets = true;
      }
      break;
    case 2: if (wire_number(p, n, v)) r.packets = v; break;
    case 4: if (wire_number(p, n, v)) r.proto = static_cast<uint8_t>(v); break;
    case 7: if (wire_number(p, n, v)) r.srcport = static_cast<uint16_t>(v); break;
    case 11: if (wire_number(p, n, v)) r.dstport = static_cast<uint16_t>(v); break;
    case 10: if (wire_number(p, n, v)) r.input = static_cast<uint32_t>(v); break;
    case 32:   // icmpTypeCodeIPv4
    case 139:  // icmpTypeCodeIPv6
      if (wire_number(p, n, v)) {
        facts.type_code = static_cast<uint16_t>(v);
        facts.icmp_type_code = true;
      }
      break;
    case 8:
    case 27:
      // An IPv4 source wins over an IPv6 one in a template that has both.
      if (type == 8 || r.src.family != 4) take_address(r.src, p, n);
      break;
    case 12:
    case 28:
      if (type == 12 || r.dst.family != 4) take_address(r.dst, p, n);
      break;
    case 21:  // last switched, exporter uptime in ms
    case 22:
      if (wire_number(p, n, v)) {
        (type == 22 ? r.first : r.last) = v;
        r.clock = flow_clock::uptime_ms;
      }
      break;
    case 150:  // flowStartSeconds, flowEndSeconds
    case 151:
      if (wire_number(p, n, v)) {
        (type == 150 ? r.first : r.last) = v * 1000;
        r.clock = flow_clock::epoch_ms;
      }
      break;
    case 152:  // flowStartMilliseconds, flowEndMilliseconds
    case 153:
      if (wire_number(p, n, v)) {
        (type == 152 ? r.first : r.last) = v;
        r.clock = flow_clock::epoch_ms;
      }
      break;
    default: break;
  }
}

// One field of an options record: only the sampling is of interest.
void take_options_field(uint16_t type, const unsigned char* p, size_t n, record_facts& facts) {
  uint64_t v = 0;
  switch (type) {
    case 34:   // samplingInterval
    case 50:   // samplerRandomInterval
    case 305:  // samplingPacketInterval
      if (wire_number(p, n, v)) {
        facts.interval = v;
        facts.sampling = true;
      }
      break;
    case 306:  // samplingPacketSpace
      if (wire_number(p, n, v)) facts.space = v;
      break;
    default: break;
  }
}

}  // namespace

uint32_t read_data_set(const flow_template& t, const unsigned char* body, size_t length,
                       template_stats& stats, flow_sink& sink, bool& broke) {
  uint32_t records = 0;
  const unsigned char* p = body;
  const unsigned char* const end = body + length;
  // A template without fields or bytes is never kept, so each record takes
  // at least one byte and the loop ends.
  while (static_cast<size_t>(end - p) >= t.min_length && t.min_length != 0) {
    flow_record r;
    record_facts facts;
    for (unsigned i = 0; i < t.field_count; ++i) {
      size_t n = t.fields[i].length;
      if (n == VARIABLE_LENGTH) {
        if (p >= end) {
          broke = true;
          return records;
        }
        n = *p++;
        if (n == 255) {
          if (end - p < 2) {
            broke = true;
            return records;
          }
          n = wire16(p);
          p += 2;
        }
      }
      if (static_cast<size_t>(end - p) < n) {
        broke = true;
        return records;
      }
      if (t.options) {
        if (i >= t.scope_count) take_options_field(t.fields[i].type, p, n, facts);
      } else {
        take_flow_field(t.fields[i].type, p, n, r, facts);
      }
      p += n;
    }
    ++records;
    if (t.options) {
      ++stats.options_records;
      if (facts.sampling) sink.sampling(t.key, facts.interval, facts.space);
    } else if (r.src.family == 0 || r.src.family != r.dst.family || !facts.octets) {
      ++stats.incomplete_records;
    } else {
      // v5 carries an ICMP type and code as the destination port; a v9 or
      // IPFIX exporter has a field of its own for them. The same flow keeps
      // the same key, whatever the format.
      if (facts.icmp_type_code && r.dstport == 0 && (r.proto == 1 || r.proto == 58)) r.dstport = facts.type_code;
      ++stats.flow_records;
      sink.flow(r);
    }
  }
  return records;
}
