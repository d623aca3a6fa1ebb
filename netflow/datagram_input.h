// One received datagram on its way to the table: its version picks the
// reader. An sFlow v5 datagram (first word 5, sflow_v5.h) has its agent's
// numbers followed (sflow_loss.h) and each sample's packet billed times its
// rate (flow_account.h). Version 5 is converted (netflow_v5.h), its
// exporter's sequence followed (sequence_loss.h) and its flow records handed
// to the accounting (flow_account.h) through the one flow sink; versions 9
// and 10 are read with the templates their exporters sent (netflow_v9.h,
// ipfix.h) and each flow record takes the same road. Any other version is
// dropped at the conversion and counted,
// and told for the first datagram of each exporter and version
// (version_notice.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "netflow/sflow_v5.h"
#include "netflow/template_formats.h"
#include "netflow/template_store.h"
#include "netflow/version_notice.h"

// length bytes of data, from the exporter addr (its source admitted by the
// exporter list, exporter_filter.h), under conf, the record in force.
class record_table;
struct config;

void process_datagram(record_table& table, const config& conf, const unsigned char* data, size_t length,
                      const exporter_address& addr);

// The agent's templates and the counts of the template-based formats.
extern template_store flow_templates;
extern template_stats flow_template_stats;
// The counts of the sFlow datagrams.
extern sflow_stats flow_sflow_stats;
// The exporters and versions of the datagrams of other versions.
extern unsupported_versions unsupported_seen;
