#include "netflow/ipfix.h"

namespace {

constexpr uint16_t TEMPLATE_SET = 2;
constexpr uint16_t OPTIONS_SET = 3;
constexpr uint16_t FIRST_DATA_ID = 256;
constexpr uint16_t ENTERPRISE_BIT = 0x8000;

enum class read_result { whole, broke };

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
    uint16_t type = wire16(p + used);
    const uint16_t field_length = wire16(p + used + 2);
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
read_result read_templates(const unsigned char* p, size_t length, bool options, template_key key,
                           time_t now, template_store& store, template_stats& stats) {
  static flow_template t;  // reused: it is large
  const size_t head = options ? 6 : 4;
  while (length >= 4) {
    const uint16_t id = wire16(p);
    const unsigned count = wire16(p + 2);
    if (count == 0) {
      // A withdrawal; the set's own id withdraws every template of its kind.
      if (id == (options ? OPTIONS_SET : TEMPLATE_SET)) {
        store.withdraw_all(key.exporter, key.version, key.domain, options);
      } else if (id >= FIRST_DATA_ID) {
        key.id = id;
        store.withdraw(key);
      } else if (id == 0) {
        return read_result::whole;  // padding
      } else {
        return read_result::broke;
      }
      p += 4;
      length -= 4;
      continue;
    }
    if (id < FIRST_DATA_ID || length < head) return read_result::broke;
    const unsigned scope = options ? wire16(p + 4) : 0;
    if (options && (scope == 0 || scope > count)) return read_result::broke;
    size_t used = 0;
    bool too_many = false;
    if (!take_fields(t, p + head, length - head, count, used, too_many)) return read_result::broke;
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
  return read_result::whole;
}

}  // namespace

export_header read_ipfix(const unsigned char* data, size_t length, const exporter_address& exporter,
                         time_t now, template_store& store, template_stats& stats, flow_sink& sink) {
  export_header h;
  if (length < IPFIX_HEADER_SIZE || wire16(data) != 10) {
    ++stats.malformed;
    return h;
  }
  const size_t message_length = wire16(data + 2);
  if (message_length < IPFIX_HEADER_SIZE || message_length > length) {
    ++stats.malformed;
    return h;
  }
  length = message_length;
  ++stats.datagrams;
  h.readable = true;
  h.version = 10;
  h.clock_ms = wire32(data + 4) * 1000u;  // modulo 2^32, as an uptime wraps
  h.sequence = wire32(data + 8);
  h.domain = wire32(data + 12);
  const template_key domain_key{.exporter = exporter, .domain = h.domain, .id = 0, .version = 10};

  size_t at = IPFIX_HEADER_SIZE;
  while (length - at >= 4) {
    const uint16_t id = wire16(data + at);
    const size_t size = wire16(data + at + 2);
    if (size < 4 || size > length - at) {
      ++stats.malformed;
      h.all_sets_known = false;
      break;
    }
    const unsigned char* body = data + at + 4;
    const size_t body_length = size - 4;
    read_result result = read_result::whole;
    if (id == TEMPLATE_SET || id == OPTIONS_SET) {
      result = read_templates(body, body_length, id == OPTIONS_SET, domain_key, now, store, stats);
    } else if (id >= FIRST_DATA_ID) {
      template_key key = domain_key;
      key.id = id;
      if (const flow_template* t = store.find(key, now)) {
        bool broke = false;
        h.data_records += read_data_set(*t, body, body_length, stats, sink, broke);
        if (broke) result = read_result::broke;
      } else {
        ++stats.sets_without_template;
        h.all_sets_known = false;
      }
    }
    // Ids 0, 1 and 4 to 255 are not for data: passed over.
    if (result == read_result::broke) {
      ++stats.malformed;
      h.all_sets_known = false;  // the records of the rest are not counted
      break;
    }
    at += size;
  }
  return h;
}
