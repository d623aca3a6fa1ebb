// The sFlow version 5 datagram: a switch's or router's samples of single
// packets, each standing for sampling-rate packets like it. Told apart from
// NetFlow by its first 32-bit word, 5 (NetFlow's first 16 bits are its
// version, never 0). Read here: the datagram header (agent address of
// either family, sub-agent, sequence, uptime, sample count), flow samples
// (enterprise 0 format 1) and expanded flow samples (0:3), and in them the
// packet they sampled: a raw packet header (0:1; Ethernet, with up to two
// VLAN tags, or a bare IPv4 or IPv6 packet) through the frame decoder
// (common/frame_decoder.h), or a sampled IPv4 (0:3) or IPv6 (0:4) record.
// Counter samples and every other sample and record are read past by their
// length and counted.
//
// Pure: bytes in, samples to a sink. Every length, count and offset is
// checked against the datagram; a sample that breaks (its length past the
// datagram, a record past the sample, a header longer than its record) ends
// the datagram's reading there and is counted, while the samples before it
// stand. Nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/table/traffic_key.h"
#include "netflow/exporter_address.h"

constexpr uint32_t SFLOW_VERSION = 5;

// Whether a datagram is sFlow v5 (its first word is 5).
inline bool is_sflow_datagram(const unsigned char* data, size_t length) {
  return length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == SFLOW_VERSION;
}

struct sflow_header {
  bool readable = false;
  exporter_address agent;   // from the header; the sender when the type is 0 (unknown)
  uint32_t sub_agent = 0;
  uint32_t sequence = 0;
  uint32_t uptime_ms = 0;
  uint32_t samples = 0;     // as the header counts them
};

// One flow sample: what it says of its source and the packet it holds.
struct sflow_sample {
  uint32_t sequence = 0;
  uint64_t source = 0;      // source id: its type in the high 32 bits, its index in the low
  uint32_t rate = 0;        // 1 in rate packets was sampled
  uint32_t pool = 0;
  uint32_t drops = 0;       // the agent's running count of samples lost for lack of resources
  uint32_t input = 0;       // input interface: its value (ifIndex), without the format bits
  uint8_t family = 0;       // 4 or 6: the packet's key below; 0: no packet the collector reads
  traffic_key key;          // size: the IP packet's length (IPv4 total length)
  traffic_key6 key6;        // size: payload length plus the 40-byte header
};

struct sflow_stats {
  uint64_t datagrams = 0;
  uint64_t flow_samples = 0;
  uint64_t counter_samples = 0;
  uint64_t other_samples = 0;         // other formats and enterprises: read past
  uint64_t packets = 0;               // flow samples that gave a packet to bill
  uint64_t samples_without_packet = 0;  // no record of theirs was a readable IP packet
  uint64_t other_records = 0;         // records read past (a second packet record among them)
  uint64_t malformed = 0;             // datagrams whose reading broke off (the rest dropped)
  uint64_t zero_rate = 0;             // samples of rate 0, billed as sent
};

// Where the samples go. header() comes first for each readable datagram,
// then sample() for each flow sample read whole, in order.
class sflow_sink {
 public:
  virtual void header(const sflow_header& h) = 0;
  virtual void sample(const sflow_header& h, const sflow_sample& s) = 0;

 protected:
  ~sflow_sink() = default;
};

// Reads one datagram from sender. Returns its header (readable false when
// it is too short or not version 5, or its agent address type unknown).
sflow_header read_sflow(const unsigned char* data, size_t length, const exporter_address& sender,
                        sflow_stats& stats, sflow_sink& sink);
