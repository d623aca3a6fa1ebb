#include "netflow/netflow_v9.h"

#include "common/base/big_endian.h"
#include "netflow/set_walk.h"

namespace {

constexpr uint16_t TEMPLATE_FLOWSET = 0;
constexpr uint16_t OPTIONS_FLOWSET = 1;

// Keeps a definition that can be read: at least one field, at least one
// byte a record, no field of the length that IPFIX reserves for variable
// fields (v9 has none).
void keep(flow_template& t, time_t now, template_store& store, template_stats& stats) {
  prepare_template(t);
  for (unsigned i = 0; i < t.field_count; ++i) {
    if (t.fields[i].length == VARIABLE_LENGTH) t.min_length = 0;
  }
  if (t.field_count == 0 || t.min_length == 0 || t.key.id < FIRST_DATA_ID) {
    ++stats.refused_templates;
    return;
  }
  store.learn(t, now);
}

// Fields of count (type, length) pairs at p into t, after those it holds;
// false when there are more than a template may have.
bool take_fields(flow_template& t, const unsigned char* p, unsigned count) {
  if (t.field_count + count > flow_template::MAX_FIELDS) return false;
  for (unsigned i = 0; i < count; ++i, p += 4) {
    t.fields[t.field_count].type = read_be16(p);
    t.fields[t.field_count].length = read_be16(p + 2);
    ++t.field_count;
  }
  return true;
}

// A template flowset: records of id, field count and the fields. Returns
// false when a record runs past the flowset.
bool read_templates(const unsigned char* p, size_t length, template_key key, time_t now,
                    template_store& store, template_stats& stats, flow_template& t) {
  while (length >= 4) {
    const uint16_t id = read_be16(p);
    const unsigned count = read_be16(p + 2);
    if (id == 0 && count == 0) return true;  // padding
    const size_t size = 4 + 4 * static_cast<size_t>(count);
    if (size > length) return false;
    t.field_count = 0;
    t.options = false;
    t.scope_count = 0;
    key.id = id;
    t.key = key;
    if (take_fields(t, p + 4, count))
      keep(t, now, store, stats);
    else
      ++stats.refused_templates;
    p += size;
    length -= size;
  }
  return true;
}

// An options template flowset: id, scope and option lengths in bytes, then
// the scope fields and the option fields.
bool read_options_templates(const unsigned char* p, size_t length, template_key key, time_t now,
                            template_store& store, template_stats& stats, flow_template& t) {
  while (length >= 6) {
    const uint16_t id = read_be16(p);
    const size_t scope_bytes = read_be16(p + 2);
    const size_t option_bytes = read_be16(p + 4);
    if (id == 0) return true;  // padding
    if (scope_bytes % 4 != 0 || option_bytes % 4 != 0) return false;
    const size_t size = 6 + scope_bytes + option_bytes;
    if (size > length) return false;
    t.field_count = 0;
    t.options = true;
    t.scope_count = static_cast<uint16_t>(scope_bytes / 4);
    key.id = id;
    t.key = key;
    if (take_fields(t, p + 6, static_cast<unsigned>((scope_bytes + option_bytes) / 4)))
      keep(t, now, store, stats);
    else
      ++stats.refused_templates;
    p += size;
    length -= size;
  }
  return true;
}

}  // namespace

export_header read_v9(const unsigned char* data, size_t length, const exporter_address& exporter, time_t now,
                      template_store& store, template_stats& stats, flow_sink& sink) {
  export_header h;
  if (length < V9_HEADER_SIZE || read_be16(data) != 9) {
    ++stats.malformed;
    return h;
  }
  ++stats.datagrams;
  h.readable = true;
  h.version = 9;
  h.clock_ms = read_be32(data + 4);
  h.sequence = read_be32(data + 12);
  h.domain = read_be32(data + 16);

  // One template under construction, reused: it is large.
  static flow_template scratch;
  const template_key domain_key{.exporter = exporter, .domain = h.domain, .id = 0, .version = 9};

  // Ids 2 to 255 are reserved: passed over.
  read_sets(data, length, V9_HEADER_SIZE, domain_key, now, store, stats, sink, h,
            [&](uint16_t id, const unsigned char* body, size_t body_length) {
              bool whole;
              if (id == TEMPLATE_FLOWSET)
                whole = read_templates(body, body_length, domain_key, now, store, stats, scratch);
              else if (id == OPTIONS_FLOWSET)
                whole = read_options_templates(body, body_length, domain_key, now, store, stats, scratch);
              else
                return template_set_read::not_templates;
              return whole ? template_set_read::whole : template_set_read::broke;
            });
  return h;
}
