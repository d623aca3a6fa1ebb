// Any received datagram through the exporter list and the version dispatch:
// v9 and IPFIX with their templates, v5 and the rest as before. Each input
// is read twice, so the templates it carries are known the second time (the
// refresh path, and data read with them), and then from the other exporters,
// IPv4 and IPv6, listed or not (the shares and the list's count and log).
// The first reading bills as sent, the others scale by the sampling the
// input announces (renormalize on). The store and the samplers' rates are
// emptied between inputs, so each run depends on its input alone. No read
// past the received bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/flush/table_clear.h"
#include "common/table/traffic_table.h"
#include "netflow/datagram_input.h"
#include "netflow/exporter_filter.h"
#include "netflow/exporter_stats.h"
#include "netflow/sampler_rates.h"
#include "netflow/sequence_loss.h"

namespace {
// The target's table, owned as an agent's main owns its own.
config_ptr configuration;
record_table table;
}  // namespace

namespace {


exporter_address v6(const char* text) {
  ipv6_address a;
  inet_pton(AF_INET6, text, a.bytes);
  return exporter_address(a);
}

// Two exporters of each family; the list holds one of each.
exporter_address senders[4];

void setup() {
  senders[0] = exporter_address(inet_addr("127.0.0.1"));
  senders[1] = exporter_address(inet_addr("192.0.2.9"));
  senders[2] = v6("::1");
  senders[3] = v6("2001:db8::9");
  sys_log_hook() = [](int, const char*) {};
  configuration = std::make_unique<config>();
  configuration->segment = {{0, 0x00000000u}};
  configuration->ignoremask = inet_addr("255.255.255.0");
  configuration->ignorenet = {{inet_addr("128.0.0.0"), inet_addr("128.0.0.0")}};
  configuration->dontignore = {{inet_addr("192.0.0.0"), inet_addr("192.0.0.0")}};
  // The sampling line and the statistics lines are formatted too.
  debug_level() = DBG_MISC | DBG_STATS;
  table.reset();
  ipv6_network listed;
  listed.number = senders[0].bytes;
  listed.prefix = 128;
  listed.mask = ipv6_prefix_mask(128);
  configuration->exporters.push_back(listed);
  listed.number = senders[2].bytes;
  configuration->exporters.push_back(listed);
}

void from(const std::vector<unsigned char>& bytes, const exporter_address& sender) {
  if (flow_exporters.admits(sender, configuration->exporters, table.now))
    process_datagram(table, *configuration, bytes.data(), bytes.size(), sender);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  // An exact-size copy: any read past the datagram hits the redzone.
  std::vector<unsigned char> bytes(data, data + size);
  flow_templates.reset();
  flow_samplers.reset();
  configuration->renormalize = false;
  table.now = 1000;
  from(bytes, senders[0]);
  configuration->renormalize = true;
  table.now = 1001;
  from(bytes, senders[0]);
  for (const exporter_address& sender : senders) from(bytes, sender);
  report_exporter_warnings(table.now);
  if (table.plistsize > 10000) traffic_tables_clear(table);
  if (size % 64 == 0) {
    flow_sequences.reset();
    flow_exporters.reset();
  }
  return 0;
}
