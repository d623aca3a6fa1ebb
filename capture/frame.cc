#include "capture/frame.h"

#include <optional>

#include "capture/frame_decoder.h"
#include "capture/masq.h"
#include "common/config.h"
#include "common/traffic_table.h"

constinit accounting_rules frame_rules{alternation_turn::every_key};

void handle_frame(const uint8_t* buf, uint32_t caplen) {
  std::optional<traffic_key> key = decode_frame(buf, caplen);
  if (!key) {
    ++packets->ignored;
    return;
  }
  const config& c = *cfg;
  const rules_outcome outcome = frame_rules.apply(*key, c, *packets);
  if (outcome.verdict != rules_verdict::registered) return;

  // The rules and the direction have seen the addresses as captured: a
  // masqueraded connection is served, and directed, by the external address.
  remap_masquerade(*key, c.masqif);

  const char* devname = c.promisc.empty() ? "" : c.promisc.front().name.c_str();
  register_packet(key->src, key->dst, key->proto, key->srcport, key->dstport,
                  key->size, devname, nullptr, outcome.dir);
}
