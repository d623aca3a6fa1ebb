// The NetFlow version 9 export datagram: a 20-byte header (version, count,
// uptime, seconds, sequence of export packets, source id), then flowsets:
// templates (id 0), options templates (id 1) and data (ids from 256), each
// with its length. Templates are kept per exporter address, source id and
// template id; data is read with the template it names, or counted and
// dropped while that template is unknown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "netflow/template_formats.h"

constexpr size_t V9_HEADER_SIZE = 20;

// Reads one datagram of length bytes from exporter at now. A flowset whose
// length is below 4 or past the datagram ends the reading (counted as
// malformed); what came before it stands.
export_header read_v9(const unsigned char* data, size_t length, const exporter_address& exporter, time_t now,
                      template_store& store, template_stats& stats, flow_sink& sink);
