#include "capture/frame.h"

#include <optional>

#include "capture/frame_decoder.h"
#include "capture/masq.h"
#include "common/config.h"
#include "common/traffic_table.h"

constinit accounting_rules frame_rules{alternation_turn::every_key};

namespace {

const char* capture_device(const config& c) { return c.promisc.empty() ? "" : c.promisc.front().name.c_str(); }

// Out of the IPv4 road's way: an IPv6 frame costs the IPv4 frames nothing.
[[gnu::noinline]] void handle_frame6(const uint8_t* buf, uint32_t caplen, const config& c) {
  std::optional<traffic_key6> key = decode_frame6(buf, caplen);
  if (!key) {
    ++packets->ignored;
    return;
  }
  const rules_outcome outcome = frame_rules.apply6(*key, c, *packets);
  if (outcome.verdict != rules_verdict::registered) return;
  register_packet6(*key, capture_device(c), nullptr, outcome.dir);
}

}  // namespace

void handle_frame(const uint8_t* buf, uint32_t caplen) {
  std::optional<traffic_key> key = decode_frame(buf, caplen);
  if (!key) {
    // Without an IPv6 served network an IPv6 frame is one more frame that is
    // not IPv4.
    if (ipv6_frame_type(buf, caplen) && accounts_ipv6(*cfg))
      handle_frame6(buf, caplen, *cfg);
    else
      ++packets->ignored;
    return;
  }
  const config& c = *cfg;
  const rules_outcome outcome = frame_rules.apply(*key, c, *packets);
  if (outcome.verdict != rules_verdict::registered) return;

  // The rules and the direction have seen the addresses as captured: a
  // masqueraded connection is served, and directed, by the external address.
  remap_masquerade(*key, c.masqif);

  register_packet(key->src, key->dst, key->proto, key->srcport, key->dstport,
                  key->size, capture_device(c), nullptr, outcome.dir);
}
