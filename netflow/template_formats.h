// What the two template-based export formats share: the datagram parsers of
// NetFlow v9 (netflow_v9.h) and IPFIX (ipfix.h) learn templates into the
// store, read data sets through read_data_set, hand each flow record to a
// sink and count what they drop. Each returns what the exporter's sequence
// check needs. Bytes in, records and counts out: no socket, no clock of
// their own (the caller says what time it is), no read past the datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "netflow/flow_record.h"
#include "netflow/template_store.h"

struct template_stats {
  uint64_t datagrams = 0;             // v9 and IPFIX datagrams read
  uint64_t flow_records = 0;          // handed to the sink
  uint64_t options_records = 0;       // options data: read, skipped
  uint64_t sets_without_template = 0; // data sets before (or without) their template: dropped
  uint64_t incomplete_records = 0;    // no addresses or no byte count: skipped
  // Templates with both families' address fields: records with addresses
  // of both set (billed as IPv4), and records with every address zero
  // (skipped: no family's rules can place them).
  uint64_t both_families = 0;
  uint64_t no_family = 0;
  uint64_t malformed = 0;             // datagrams that broke off: the rest dropped
  uint64_t refused_templates = 0;     // definitions that cannot be kept (too many fields, empty)
  uint64_t other_versions = 0;        // datagrams of a version tollflow does not read
  uint64_t unknown_sampler = 0;       // sampled records whose rate is not known: billed as sent
};

// Where decoded records go.
class flow_sink {
 public:
  virtual void flow(const flow_record& record) = 0;
  // An options record told the sampling of a sampler of the exporter's
  // domain.
  virtual void sampling(const template_key& key, const sampler_announcement& announced) = 0;

 protected:
  ~flow_sink() = default;
};

// The header facts of one datagram, for the sequence check.
struct export_header {
  bool readable = false;   // false: too short, or its lengths contradict it
  uint8_t version = 0;
  uint32_t domain = 0;     // v9 source id, IPFIX observation domain
  uint32_t sequence = 0;   // v9: export packets; IPFIX: data records before this message
  uint32_t clock_ms = 0;   // v9 uptime; IPFIX export time, in ms modulo 2^32
  uint32_t data_records = 0;  // data records read (flow and options)
  bool all_sets_known = true; // false: a data set of an unknown template, uncounted
};

// Measures a template made of its fields and plans the reading of its
// records.
void prepare_template(flow_template& t);

// Reads the data records of one set (body bytes after the set header) under
// t: flow records to sink (counted), options records skipped (counted, their
// sampling told). Trailing bytes too few for a record are padding. Returns
// the records read; broke is set when a variable-length record ran past the
// set (the rest of the set is dropped).
uint32_t read_data_set(const flow_template& t, const unsigned char* body, size_t length,
                       template_stats& stats, flow_sink& sink, bool& broke);
