#include "capture/frame.h"

#include <algorithm>
#include <optional>
#include <string>

#include "capture/conntrack.h"
#include "common/decode/frame_decoder.h"
#include "capture/masq.h"
#include "common/config/config.h"
#include "common/table/traffic_table.h"

constinit accounting_rules frame_rules{alternation_turn::every_key};

namespace {

// The identifier of an ICMP echo (or timestamp, information, address mask)
// message, which connection tracking follows; 0 for any other frame.
uint16_t icmp_id(const uint8_t* buf, uint32_t caplen, const traffic_key& key) {
  using namespace frame_layout;
  if (key.proto != PROTO_ICMP) return 0;
  const uint32_t at = ETHER_HEADER + 4u * (buf[ETHER_HEADER] & 0x0Fu) + 4;
  if (caplen < at + 2) return 0;
  switch (buf[at - 4]) {
    case 0: case 8: case 13: case 14: case 15: case 16: case 17: case 18:
      return read_be16(buf + at);
    default:
      return 0;
  }
}

// The capture device's number (device_of): made from the name again only
// when a reread configuration names another device, or when the names'
// numbers may have moved (a flush forgot names no record held). The names
// are a few characters, compared in line: a call of memcmp cost more than
// the compare.
struct named_device {
  std::string name;
  uint32_t number = 0;  // the empty name's
  uint64_t generation = 0;
};
named_device capture_named;

}  // namespace

uint32_t capture_device_number(const config& c) {
  const char* name = c.promisc.empty() ? "" : c.promisc.front().name.c_str();
  if (capture_named.generation == device_names().generation()) {
    const char* held = capture_named.name.c_str();
    for (size_t i = 0;; ++i) {
      if (name[i] != held[i]) break;
      if (name[i] == '\0') return capture_named.number;
    }
  }
  capture_named.number = device_of(name);
  capture_named.name = name;
  capture_named.generation = device_names().generation();
  return capture_named.number;
}

namespace {

// Out of the IPv4 road's way: an IPv6 frame costs the IPv4 frames nothing.
[[gnu::noinline]] void handle_frame6(record_table& table, const uint8_t* buf, uint32_t caplen, uint32_t wirelen, const config& c,
                                     uint32_t device) {
  std::optional<traffic_key6> key = decode_frame6(buf, caplen, wirelen);
  if (!key) {
    ++table.stats.ignored;
    return;
  }
  table.stats.length_from_frame += key->size_from_frame;
  const rules_outcome outcome = frame_rules.apply6(*key, c, table.stats);
  if (outcome.verdict != rules_verdict::registered) return;
  table.register_packet6(*key, device, nullptr, outcome.dir);
}

// The road of a decoded IPv4 frame from the rules on; icmp() gives the
// frame's icmp_id, which only the masquerade stage asks for.
template <typename Icmp>
[[gnu::always_inline]] inline void account_key(record_table& table, const config& c, traffic_key key, const Icmp& icmp,
                                                uint32_t device) {
  // At the frame's turn, so that a ring of frames counts as one by one.
  table.stats.length_from_frame += key.size_from_frame;
  const rules_outcome outcome = frame_rules.apply(key, c, table.stats);
  if (outcome.verdict != rules_verdict::registered) return;

  // The rules and the direction have seen the addresses as captured: a
  // masqueraded connection is served, and directed, by the external address.
  if (key.src == c.masqif || key.dst == c.masqif) remap_nat(key, c.masqif, icmp());

  table.register_packet(key.src, key.dst, key.proto, key.srcport, key.dstport,
                  key.size, device, nullptr, outcome.dir);
}

}  // namespace

uint32_t ring_hints_from = 8192;

void handle_frame(record_table& table, const config& conf, const uint8_t* buf, uint32_t caplen, uint32_t wirelen) {
  handle_frame_on(table, conf, buf, caplen, wirelen, capture_device_number(conf));
}

void handle_frame_on(record_table& table, const config& conf, const uint8_t* buf, uint32_t caplen, uint32_t wirelen,
                     uint32_t device) {
  std::optional<traffic_key> key = decode_frame(buf, caplen, wirelen);
  if (!key) {
    // Without an IPv6 served network an IPv6 frame is one more frame that is
    // not IPv4.
    if (ipv6_frame_type(buf, caplen) && accounts_ipv6(conf))
      handle_frame6(table, buf, caplen, wirelen, conf, device);
    else
      ++table.stats.ignored;
    return;
  }
  account_key(table, conf, *key, [&] { return icmp_id(buf, caplen, *key); }, device);
}

void frame_batch::take_waiting(const uint8_t* buf, uint32_t caplen, uint32_t wirelen) {
  std::optional<traffic_key> key = decode_frame(buf, caplen, wirelen);
  if (!key || !wants_ring()) {
    finish();
    const uint32_t device_number = device();
    handle_frame_on(table_, *conf_, buf, caplen, wirelen, device_number);
    if (table_.table_full) early_flush();
    return;
  }
  const uint32_t device_number = device();
  // The identifier is read now, while the bytes are at hand; the
  // masquerade stage may want it when the frame's turn comes.
  waiting_frame& w = frames_[(first_ + waiting_) % FRAMES];
  w.key = *key;
  w.icmp_id = icmp_id(buf, caplen, *key);
  // Each frame before it in the ring turns the alternation once: a frame
  // whose own turn will skip it gets no hints.
  w.ticket = frame_rules.alternation_may_register(*conf_, waiting_)
                 ? table_.prefetch(key->src, key->dst, key->proto, device_number)
                 : 0;
  ++waiting_;
  // The slot of the frame RECORD_AFTER places back has had time to come:
  // its record is fetched now, and the oldest frame, whose record had as
  // long, takes its turn once the ring is full.
  if (waiting_ > RECORD_AFTER)
    table_.prefetch_record(frames_[(first_ + waiting_ - 1 - RECORD_AFTER) % FRAMES].ticket);
  if (waiting_ == FRAMES) {
    // Its place is taken again only by the next frame.
    const waiting_frame& oldest = frames_[first_];
    first_ = (first_ + 1) % FRAMES;
    --waiting_;
    // The device's number as it is at the frame's turn: an early flush
    // while the frame waited may have given the number it had to another
    // name.
    const uint32_t oldest_device = device();
    account_key(table_, *conf_, oldest.key, [&] { return oldest.icmp_id; }, oldest_device);
    if (table_.table_full) early_flush();
  }
}

void frame_batch::finish_waiting() {
  const unsigned n = waiting_;
  for (unsigned i = n > RECORD_AFTER ? n - RECORD_AFTER : 0; i < n; ++i)
    table_.prefetch_record(frames_[(first_ + i) % FRAMES].ticket);
  // Emptied first: the frames are copied out one by one.
  const unsigned start = first_;
  waiting_ = 0;
  first_ = 0;
  for (unsigned i = 0; i < n; ++i) {
    const waiting_frame w = frames_[(start + i) % FRAMES];
    const uint32_t device_number = device();
    account_key(table_, *conf_, w.key, [&] { return w.icmp_id; }, device_number);
    if (table_.table_full) early_flush();
  }
}
