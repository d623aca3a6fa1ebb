/*
 * Turns one sFlow version 5 datagram into calls on a sink: first the header, then one call for
 * each flow sample read to its end. read_sflow walks the samples with a bounds-checked cursor and
 * gives read_flow_sample a second cursor that covers a single sample. That function splits off the
 * records in the same way, and read_raw_header or read_sampled_ip turns a packet record into a
 * traffic key. Failure travels up as false, so one broken record ends its sample and the walk over
 * the datagram. Between calls only the caller's sflow_stats carries anything over.
 */
#include "netflow/sflow_v5.h"

#include <cstring>
#include <optional>

#include "common/decode/frame_decoder.h"

namespace {

constexpr uint32_t FLOW_SAMPLE = 1;
constexpr uint32_t COUNTER_SAMPLE = 2;
constexpr uint32_t EXPANDED_FLOW_SAMPLE = 3;
constexpr uint32_t EXPANDED_COUNTER_SAMPLE = 4;

constexpr uint32_t RAW_PACKET_HEADER = 1;
constexpr uint32_t SAMPLED_IPV4 = 3;
constexpr uint32_t SAMPLED_IPV6 = 4;

constexpr uint32_t HEADER_ETHERNET = 1;
constexpr uint32_t HEADER_IPV4 = 11;
constexpr uint32_t HEADER_IPV6 = 12;

// Six 4-byte words and two addresses: 24 + 2 * 4 = 32 for IPv4, 24 + 2 * 16 = 56 for IPv6. The
// last two words are required but not read.
constexpr size_t SAMPLED_IPV4_SIZE = 32;
constexpr size_t SAMPLED_IPV6_SIZE = 56;

inline uint32_t be32(const unsigned char* p) {
  // The casts come before the shifts: a byte of 0x80 or more, promoted to a signed int, would not
  // fit once shifted by 24.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A cursor over [p, end): every read is checked first.
struct cursor {
  const unsigned char* p;
  const unsigned char* end;

  size_t left() const { return static_cast<size_t>(end - p); }
  bool word(uint32_t& v) {
    // A failed read changes neither v nor the position.
    if (left() < 4) return false;
    v = be32(p);
    p += 4;
    return true;
  }
  bool skip(size_t n) {
    if (left() < n) return false;
    p += n;
    return true;
  }
};

// A raw packet header record: the packet through the frame decoder, from
// the link header the agent names.
bool read_raw_header(cursor c, sflow_sample& s) {
  uint32_t protocol, frame_length, stripped, header_length;
  if (!c.word(protocol) || !c.word(frame_length) || !c.word(stripped) || !c.word(header_length)) return false;
  // The record may run on after the header bytes, and what follows them is ignored.
  if (header_length > c.left()) return false;
  const uint8_t* packet = c.p;
  const uint32_t caplen = header_length;
  // The packet's length as sent, without what the agent says it stripped
  // (Ethernet's checksum): a total length of 0 is sized by it.
  const uint32_t wire = frame_length >= stripped ? frame_length - stripped : frame_length;
  std::optional<traffic_key> key;
  std::optional<traffic_key6> key6;
  if (protocol == HEADER_ETHERNET) {
    const ethernet_payload_at payload = ethernet_payload(packet, caplen);
    // With one 4-byte VLAN tag the payload starts at 18 instead of 14: tags_length is 4, and the
    // minimum frame length given to the IPv6 decoder grows by 4.
    const uint32_t tags_length = payload.offset - frame_layout::ETHER_HEADER;
    if (payload.type == frame_layout::ETHERTYPE_IPV4)
      key = decode_ipv4_at(packet, caplen, payload.offset, wire);
    else if (payload.type == frame_layout::ETHERTYPE_IPV6)
      key6 = decode_ipv6_at(packet, caplen, payload.offset, wire, frame_layout::ETHER_MIN_FRAME + tags_length);
  } else if (protocol == HEADER_IPV4) {
    key = decode_ipv4_at(packet, caplen, 0, wire);
  } else if (protocol == HEADER_IPV6) {
    key6 = decode_ipv6_at(packet, caplen, 0, wire, frame_layout::IPV6_HEADER);
  }
  // With no key, as for an ARP frame, family stays 0 and the record still counts as whole, so a
  // later record of the sample can supply the packet.
  if (key) {
    s.family = 4;
    s.key = *key;
  } else if (key6) {
    s.family = 6;
    s.key6 = *key6;
  }
  return true;
}

// A sampled IPv4 or IPv6 record: the packet's fields as the agent read them.
bool read_sampled_ip(cursor c, bool v6, sflow_sample& s) {
  if (c.left() < (v6 ? SAMPLED_IPV6_SIZE : SAMPLED_IPV4_SIZE)) return false;
  const unsigned char* p = c.p;
  const uint32_t length = be32(p);
  const uint8_t proto = static_cast<uint8_t>(be32(p + 4));
  const size_t addresses = v6 ? 32 : 8;
  // The ports follow the addresses: at 16 and 20 for IPv4, at 40 and 44 for IPv6.
  const uint16_t srcport = static_cast<uint16_t>(be32(p + 8 + addresses));
  const uint16_t dstport = static_cast<uint16_t>(be32(p + 12 + addresses));
  if (v6) {
    s.family = 6;
    s.key6 = {};
    std::memcpy(s.key6.src.bytes, p + 8, 16);
    std::memcpy(s.key6.dst.bytes, p + 24, 16);
    s.key6.proto = proto;
    s.key6.srcport = srcport;
    s.key6.dstport = dstport;
    s.key6.size = length;
  } else {
    s.family = 4;
    s.key = {};
    // Addresses are copied in network byte order, while be32 has turned the ports and the length
    // into host numbers.
    std::memcpy(&s.key.src, p + 8, 4);
    std::memcpy(&s.key.dst, p + 12, 4);
    s.key.proto = proto;
    s.key.srcport = srcport;
    s.key.dstport = dstport;
    s.key.size = length;
  }
  return true;
}

// A flow sample's fields and records. false: it breaks.
bool read_flow_sample(cursor c, bool expanded, sflow_sample& s, sflow_stats& stats) {
  uint32_t records = 0;
  if (expanded) {
    uint32_t source_type, source_index, input_format, output_format, output;
    if (!c.word(s.sequence) || !c.word(source_type) || !c.word(source_index) || !c.word(s.rate) ||
        !c.word(s.pool) || !c.word(s.drops) || !c.word(input_format) || !c.word(s.input) ||
        !c.word(output_format) || !c.word(output) || !c.word(records))
      return false;
    s.source = static_cast<uint64_t>(source_type) << 32 | source_index;
  } else {
    uint32_t source, input, output;
    if (!c.word(s.sequence) || !c.word(source) || !c.word(s.rate) || !c.word(s.pool) || !c.word(s.drops) ||
        !c.word(input) || !c.word(output) || !c.word(records))
      return false;
    // The compact form packs type and index into one word: 0x03000005 becomes type 3 in the high
    // half and index 5 in the low, the same value the expanded form gives for that source.
    s.source = static_cast<uint64_t>(source >> 24) << 32 | (source & 0xFFFFFFu);
    s.input = input & 0x3FFFFFFFu;  // the top two bits say what the value is
  }
  // Each record takes 8 bytes at least: a count beyond that lies.
  if (records > c.left() / 8) return false;
  for (uint32_t i = 0; i < records; ++i) {
    uint32_t format, length;
    if (!c.word(format) || !c.word(length) || length > c.left()) return false;
    // The record gets its own end, so its reader cannot stray into the next one; c moves on by the
    // stated length, however much of it is read.
    const cursor record{c.p, c.p + length};
    c.p += length;
    const bool standard = (format >> 12) == 0;
    const uint32_t kind = format & 0xFFFu;
    // The first record that yields a packet wins. Later ones are only counted, so a sample holding
    // both a raw header and a sampled IPv4 record is not taken twice.
    if (s.family != 0 || !standard || (kind != RAW_PACKET_HEADER && kind != SAMPLED_IPV4 && kind != SAMPLED_IPV6)) {
      ++stats.other_records;
      continue;
    }
    const bool whole = kind == RAW_PACKET_HEADER ? read_raw_header(record, s) : read_sampled_ip(record, kind == SAMPLED_IPV6, s);
    if (!whole) return false;
  }
  return true;
}

}  // namespace

sflow_header read_sflow(const unsigned char* data, size_t length, const exporter_address& sender,
                        sflow_stats& stats, sflow_sink& sink) {
  sflow_header h;
  cursor c{data, data + length};
  uint32_t version, address_type;
  if (!c.word(version) || version != SFLOW_VERSION || !c.word(address_type)) {
    ++stats.malformed;
    return h;
  }
  // Stands when the address type is 0; types 1 and 2 replace it below.
  h.agent = sender;
  if (address_type == 1) {
    if (c.left() < 4) {
      ++stats.malformed;
      return h;
    }
    uint32_t v4;
    std::memcpy(&v4, c.p, 4);
    h.agent = exporter_address(v4);
    c.p += 4;
  } else if (address_type == 2) {
    if (c.left() < 16) {
      ++stats.malformed;
      return h;
    }
    ipv6_address v6;
    std::memcpy(v6.bytes, c.p, 16);
    h.agent = exporter_address(v6);
    c.p += 16;
  } else if (address_type != 0) {
    ++stats.malformed;
    return h;
  }
  if (!c.word(h.sub_agent) || !c.word(h.sequence) || !c.word(h.uptime_ms) || !c.word(h.samples)) {
    ++stats.malformed;
    return h;
  }
  // From here a break leaves readable true, and the datagram counts under both datagrams and
  // malformed.
  h.readable = true;
  ++stats.datagrams;
  sink.header(h);

  // The header's count is not checked beforehand: one too large runs out of data, and the failed
  // read below ends the loop.
  for (uint32_t i = 0; i < h.samples; ++i) {
    uint32_t format, sample_length;
    if (!c.word(format) || !c.word(sample_length) || sample_length > c.left()) {
      ++stats.malformed;
      return h;
    }
    const cursor body{c.p, c.p + sample_length};
    c.p += sample_length;
    // The low 12 bits are the format, the rest the enterprise: 0x1001 is format 1 of enterprise 1,
    // so kind becomes 0 and the sample is passed over instead of being read as a flow sample.
    const uint32_t kind = (format >> 12) == 0 ? format & 0xFFFu : 0;
    if (kind == COUNTER_SAMPLE || kind == EXPANDED_COUNTER_SAMPLE) {
      ++stats.counter_samples;
      continue;
    }
    if (kind != FLOW_SAMPLE && kind != EXPANDED_FLOW_SAMPLE) {
      ++stats.other_samples;
      continue;
    }
    // Fresh for each sample: read_flow_sample relies on family starting at 0.
    sflow_sample s;
    if (!read_flow_sample(body, kind == EXPANDED_FLOW_SAMPLE, s, stats)) {
      ++stats.malformed;
      return h;
    }
    ++stats.flow_samples;
    if (s.family != 0)
      ++stats.packets;
    else
      ++stats.samples_without_packet;
    if (s.rate == 0) ++stats.zero_rate;
    sink.sample(h, s);
  }
  return h;
}
