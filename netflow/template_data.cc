#include "netflow/template_formats.h"

#include "common/base/big_endian.h"

namespace {

// What a field holds for the readers. One table for both ways of reading a
// record (planned and walked), so a field means the same in both.
enum use : uint8_t {
  unused,
  octets,
  packets,
  proto,
  srcport,
  dstport,
  input,
  icmp_type_code,
  src_v4,
  dst_v4,
  src_v6,
  dst_v6,
  first_uptime_ms,
  last_uptime_ms,
  first_s,
  last_s,
  first_ms,
  last_ms,
  sampling_interval,      // 34, 50: random or deterministic 1 in N
  sampling_packet_interval,  // 305
  sampling_space,
  sampling_algorithm,     // 304
  sampling_size,          // 309
  sampling_population,    // 310
  sampling_probability,   // 311, a float64
  sampler_id,             // 48, 302: in a flow record or an options record
  record_interval,        // 34 in a flow record
};

// A number field is usable in 1 to 8 bytes (reduced-size encoding), an
// address in its own size; anything else is read past.
use use_of(uint16_t type, size_t n, bool options_field) {
  const bool number = n >= 1 && n <= 8;
  if (options_field) {
    switch (type) {
      case 34:   // samplingInterval
      case 50:   // samplerRandomInterval
        return number ? sampling_interval : unused;
      case 305:  // samplingPacketInterval
        return number ? sampling_packet_interval : unused;
      case 306:  // samplingPacketSpace
        return number ? sampling_space : unused;
      case 304: return number ? sampling_algorithm : unused;
      case 309: return number ? sampling_size : unused;
      case 310: return number ? sampling_population : unused;
      case 311: return n == 8 ? sampling_probability : unused;
      case 48:   // FLOW_SAMPLER_ID
      case 302:  // selectorId
        return number ? sampler_id : unused;
      default: return unused;
    }
  }
  switch (type) {
    case 48:
    case 302: return number ? sampler_id : unused;
    case 34: return number ? record_interval : unused;
    case 1: return number ? octets : unused;
    case 2: return number ? packets : unused;
    case 4: return number ? proto : unused;
    case 7: return number ? srcport : unused;
    case 11: return number ? dstport : unused;
    case 10: return number ? input : unused;
    case 32:   // icmpTypeCodeIPv4
    case 139:  // icmpTypeCodeIPv6
      return number ? icmp_type_code : unused;
    case 8: return n == 4 ? src_v4 : unused;
    case 12: return n == 4 ? dst_v4 : unused;
    case 27: return n == 16 ? src_v6 : unused;
    case 28: return n == 16 ? dst_v6 : unused;
    case 22: return number ? first_uptime_ms : unused;
    case 21: return number ? last_uptime_ms : unused;
    case 150: return number ? first_s : unused;
    case 151: return number ? last_s : unused;
    case 152: return number ? first_ms : unused;
    case 153: return number ? last_ms : unused;
    default: return unused;
  }
}

inline uint64_t wire_number(const unsigned char* p, size_t n) {
  switch (n) {
    case 1: return p[0];
    case 2: return read_be16(p);
    case 4: return read_be32(p);
    case 8: return read_be64(p);
    default: {
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
      return v;
    }
  }
}

struct record_facts {
  // The IPv6 addresses apart from the IPv4 ones (which go to the record at
  // once): a template may carry both families' fields, and only the record's
  // values tell which family it is (finish).
  flow_address src6;
  flow_address dst6;
  bool octets = false;
  bool icmp = false;
  bool sampling = false;
  uint16_t type_code = 0;
  uint64_t interval = 0;
  uint64_t space = 0;
  bool packet_interval = false;  // the interval is a samplingPacketInterval
  uint64_t algorithm = 0;
  uint64_t size = 0;
  uint64_t population = 0;
  double probability = 0;
};

// Below 1 in 2^32 a probability gives no rate: no exporter samples that
// sparsely, and the rate of a tiny (or denormal) one is past any count.
constexpr double SMALLEST_PROBABILITY = 1.0 / 4294967296.0;

// The rate that an options record's fields give, 0 when none follows. A
// selectorAlgorithm names how to read the rest: Cisco announces random
// n-out-of-N (3) as size 1 and population 256 beside a packet interval of
// 1, and the rate is then 256. The fields may be 8 bytes wide: no sum of
// two of them is formed, so none wraps.
uint64_t announced_rate(const record_facts& f) {
  if (f.algorithm == 3) {
    if (f.size == 0 || f.population < f.size) return 0;
    // population / size, rounded to the nearest.
    const uint64_t rest = f.population % f.size;
    return f.population / f.size + (rest >= f.size - f.size / 2 ? 1 : 0);
  }
  if (f.algorithm == 4 || f.algorithm == 5)
    return f.probability >= SMALLEST_PROBABILITY && f.probability <= 1
               ? static_cast<uint64_t>(1 / f.probability + 0.5)
               : 0;
  if (!f.sampling || f.interval == 0) return 0;
  // Systematic count-based: interval packets taken, space left out; the
  // rate (interval + space) / interval.
  if (f.packet_interval) return 1 + f.space / f.interval;
  return f.interval;
}

inline void take_address(flow_address& a, const unsigned char* p, uint8_t family, size_t n) {
  a.family = family;
  std::memcpy(a.bytes, p, n);
}

// One used field of a record.
inline void take(use u, const unsigned char* p, size_t n, flow_record& r, record_facts& facts) {
  switch (u) {
    case unused: break;
    case octets:
      r.octets = wire_number(p, n);
      facts.octets = true;
      break;
    case packets: r.packets = wire_number(p, n); break;
    case proto: r.proto = static_cast<uint8_t>(wire_number(p, n)); break;
    case srcport: r.srcport = static_cast<uint16_t>(wire_number(p, n)); break;
    case dstport: r.dstport = static_cast<uint16_t>(wire_number(p, n)); break;
    case input: r.input = static_cast<uint32_t>(wire_number(p, n)); break;
    case icmp_type_code:
      facts.type_code = static_cast<uint16_t>(wire_number(p, n));
      facts.icmp = true;
      break;
    case src_v4: take_address(r.src, p, 4, 4); break;
    case dst_v4: take_address(r.dst, p, 4, 4); break;
    case src_v6: take_address(facts.src6, p, 6, 16); break;
    case dst_v6: take_address(facts.dst6, p, 6, 16); break;
    case first_uptime_ms:
    case last_uptime_ms:
      (u == first_uptime_ms ? r.first : r.last) = wire_number(p, n);
      r.clock = flow_clock::uptime_ms;
      break;
    case first_s:
    case last_s:
      (u == first_s ? r.first : r.last) = wire_number(p, n) * 1000;
      r.clock = flow_clock::epoch_ms;
      break;
    case first_ms:
    case last_ms:
      (u == first_ms ? r.first : r.last) = wire_number(p, n);
      r.clock = flow_clock::epoch_ms;
      break;
    case sampling_interval:
    case sampling_packet_interval:
      // A samplingInterval wins over a packet interval beside it.
      if (facts.sampling && !facts.packet_interval) break;
      facts.interval = wire_number(p, n);
      facts.sampling = true;
      facts.packet_interval = u == sampling_packet_interval;
      break;
    case sampling_space: facts.space = wire_number(p, n); break;
    case sampling_algorithm: facts.algorithm = wire_number(p, n); break;
    case sampling_size: facts.size = wire_number(p, n); break;
    case sampling_population: facts.population = wire_number(p, n); break;
    case sampling_probability: {
      const uint64_t bits = wire_number(p, n);
      std::memcpy(&facts.probability, &bits, sizeof bits);
      facts.sampling = true;
      break;
    }
    case sampler_id:
      r.sampler = static_cast<uint32_t>(wire_number(p, n));
      break;
    case record_interval: r.interval = wire_number(p, n); break;
  }
}

bool all_zero(const flow_address& a) {
  for (unsigned char b : a.bytes)
    if (b != 0) return false;
  return true;
}

// The record's family. A template with the address fields of both (as
// Cisco's MPLS templates have) leaves the unused family's zero: the family
// whose addresses are set is the record's. When both are set, IPv4 is
// taken, as a template of IPv4 fields alone would be read, and the record is
// counted; when neither is, no family's rules can place it: counted and
// skipped. Without both addresses of one family the record is incomplete.
enum class family_choice : uint8_t { placed, incomplete, no_family };

inline family_choice choose_family(flow_record& r, const record_facts& facts, template_stats& stats) {
  const bool has4 = r.src.family == 4 && r.dst.family == 4;
  const bool has6 = facts.src6.family == 6 && facts.dst6.family == 6;
  if (!has6) return has4 ? family_choice::placed : family_choice::incomplete;
  if (has4) {
    const bool set4 = r.src.v4() != 0 || r.dst.v4() != 0;
    const bool set6 = !all_zero(facts.src6) || !all_zero(facts.dst6);
    if (set4) {
      stats.both_families += set6;
      return family_choice::placed;
    }
    if (!set6) return family_choice::no_family;
  }
  r.src = facts.src6;
  r.dst = facts.dst6;
  return family_choice::placed;
}

// A record read: an options record skipped (its sampling told), a flow
// record handed on or, without addresses of one family or bytes, counted.
inline void finish(const flow_template& t, flow_record& r, const record_facts& facts, template_stats& stats,
                   flow_sink& sink) {
  if (t.options) {
    ++stats.options_records;
    if (facts.sampling || facts.algorithm != 0)
      sink.sampling(t.key, {.sampler = r.sampler, .interval = facts.interval, .space = facts.space,
                            .rate = announced_rate(facts)});
    return;
  }
  const family_choice family = facts.octets ? choose_family(r, facts, stats) : family_choice::incomplete;
  if (family != family_choice::placed) {
    ++(family == family_choice::no_family ? stats.no_family : stats.incomplete_records);
    return;
  }
  // v5 carries an ICMP type and code as the destination port; a v9 or
  // IPFIX exporter has a field of its own for them. The same flow keeps the
  // same key, whatever the format.
  if (facts.icmp && r.dstport == 0 && (r.proto == 1 || r.proto == 58)) r.dstport = facts.type_code;
  ++stats.flow_records;
  r.domain = t.key.domain;
  sink.flow(r);
}

}  // namespace

void prepare_template(flow_template& t) {
  t.measure();
  t.planned = false;
  t.read_count = 0;
  if (t.variable) return;
  uint32_t offset = 0;
  for (unsigned i = 0; i < t.field_count; ++i) {
    const use u = use_of(t.fields[i].type, t.fields[i].length, t.options && i >= t.scope_count);
    if (u != unused) {
      if (t.read_count == flow_template::MAX_READS || offset > 0xFFFF) return;  // walked instead
      t.reads[t.read_count++] = {static_cast<uint16_t>(offset), static_cast<uint8_t>(t.fields[i].length), u};
    }
    offset += t.fields[i].length;
  }
  t.planned = true;
}

uint32_t read_data_set(const flow_template& t, const unsigned char* body, size_t length,
                       template_stats& stats, flow_sink& sink, bool& broke) {
  uint32_t records = 0;
  const unsigned char* p = body;
  const unsigned char* const end = body + length;
  // A template without fields or bytes is never kept, so each record takes
  // at least one byte and the loop ends.
  if (t.min_length == 0) return 0;
  if (t.planned) {
    // Fixed layout: each record is min_length bytes, checked before it is read.
    for (; static_cast<size_t>(end - p) >= t.min_length; p += t.min_length, ++records) {
      flow_record r;
      record_facts facts;
      for (unsigned i = 0; i < t.read_count; ++i) {
        const field_read& f = t.reads[i];
        take(static_cast<use>(f.use), p + f.offset, f.length, r, facts);
      }
      finish(t, r, facts, stats, sink);
    }
    return records;
  }
  while (static_cast<size_t>(end - p) >= t.min_length) {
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
          n = read_be16(p);
          p += 2;
        }
      }
      if (static_cast<size_t>(end - p) < n) {
        broke = true;
        return records;
      }
      take(use_of(t.fields[i].type, n, t.options && i >= t.scope_count), p, n, r, facts);
      p += n;
    }
    ++records;
    finish(t, r, facts, stats, sink);
  }
  return records;
}
