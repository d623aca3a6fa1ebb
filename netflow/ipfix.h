// The IPFIX message (version 10): a 16-byte header (version, message length,
// export time, sequence of data records, observation domain), then sets:
// templates (id 2), options templates (id 3) and data (ids from 256).
// Templates are kept per exporter address, observation domain and template
// id; a template record with no fields withdraws its template (id 2 or 3:
// every template of that kind in the domain). Fields of variable length
// and enterprise fields are read past. Data whose template is unknown is
// counted and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "netflow/template_formats.h"

constexpr size_t IPFIX_HEADER_SIZE = 16;

// Reads one message of length bytes from exporter at now. The header's
// message length bounds it; a message longer than the datagram, or a set
// whose length is below 4 or past the message, is malformed: the message
// is dropped, or read up to that set.
export_header read_ipfix(const unsigned char* data, size_t length, const exporter_address& exporter,
                         time_t now, template_store& store, template_stats& stats, flow_sink& sink);
