#include "netflow/ipfix.h"

#include "common/base/big_endian.h"
#include "netflow/set_walk.h"

namespace {

constexpr uint16_t TEMPLATE_SET = 2;
constexpr uint16_t OPTIONS_SET = 3;
constexpr uint16_t ENTERPRISE_BIT = 0x8000;

// count field specifiers at p (length bytes left) into t: the element id,
// its length and, with the enterprise bit, the enterprise number. Sets used
// to the bytes they took; false when they run past length.
bool take_fields(flow_template& t, const unsigned char* p, size_t length, unsigned count, size_t& used,
                 bool& too_many) {
  used = 0;
  too_many = count > flow_template::MAX_FIELDS;
  t.field_count = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (length - used < 4) return false;
    uint16_t type = read_be16(p + used);
    const uint16_t field_length = read_be16(p + used + 2);
    used += 4;
    if (type & ENTERPRISE_BIT) {
      if (length - used < 4) return false;
      used += 4;
      type = 0;  // not an element of ours: read past
    }
    if (!too_many) t.fields[t.field_count++] = {type, field_length};
  }
  return true;
}

// A template or options template set.
template_set_read read_templates(const unsigned char* p, size_t length, bool options, template_key key,
                           time_t now, template_store& store, template_stats& stats) {
  static flow_template t;  // reused: it is large
  const size_t head = options ? 6 : 4;
  while (length >= 4) {
    const uint16_t id = read_be16(p);
    const unsigned count = read_be16(p + 2);
    if (count == 0) {
      // A withdrawal; the set's own id withdraws every template of its kind.
      if (id == (options ? OPTIONS_SET : TEMPLATE_SET)) {
        store.withdraw_all(key.exporter, key.version, key.domain, options);
      } else if (id >= FIRST_DATA_ID) {
        key.id = id;
        store.withdraw(key);
      } else if (id == 0) {
        return template_set_read::whole;  // padding
      } else {
        return template_set_read::broke;
      }
      p += 4;
      length -= 4;
      continue;
    }
    if (id < FIRST_DATA_ID || length < head) return template_set_read::broke;
    const unsigned scope = options ? read_be16(p + 4) : 0;
    if (options && (scope == 0 || scope > count)) return template_set_read::broke;
    size_t used = 0;
    bool too_many = false;
    if (!take_fields(t, p + head, length - head, count, used, too_many)) return template_set_read::broke;
    key.id = id;
    t.key = key;
    t.options = options;
    t.scope_count = static_cast<uint16_t>(scope);
    prepare_template(t);
    if (too_many || t.min_length == 0)
      ++stats.refused_templates;
    else
      store.learn(t, now);
    p += head + used;
    length -= head + used;
  }
  return template_set_read::whole;
}

}  // namespace

export_header read_ipfix(const unsigned char* data, size_t length, const exporter_address& exporter,
                         time_t now, template_store& store, template_stats& stats, flow_sink& sink) {
  export_header h;
  if (length < IPFIX_HEADER_SIZE || read_be16(data) != 10) {
    ++stats.malformed;
    return h;
  }
  const size_t message_length = read_be16(data + 2);
  if (message_length < IPFIX_HEADER_SIZE || message_length > length) {
    ++stats.malformed;
    return h;
  }
  length = message_length;
  ++stats.datagrams;
  h.readable = true;
  h.version = 10;
  h.clock_ms = read_be32(data + 4) * 1000u;  // modulo 2^32, as an uptime wraps
  h.sequence = read_be32(data + 8);
  h.domain = read_be32(data + 12);
  const template_key domain_key{.exporter = exporter, .domain = h.domain, .id = 0, .version = 10};

  // Ids 0, 1 and 4 to 255 are not for data: passed over.
  read_sets(data, length, IPFIX_HEADER_SIZE, domain_key, now, store, stats, sink, h,
            [&](uint16_t id, const unsigned char* body, size_t body_length) {
              if (id != TEMPLATE_SET && id != OPTIONS_SET) return template_set_read::not_templates;
              return read_templates(body, body_length, id == OPTIONS_SET, domain_key, now, store, stats);
            });
  return h;
}
