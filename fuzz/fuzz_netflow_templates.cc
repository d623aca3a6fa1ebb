// Any received datagram through the version dispatch: v9 and IPFIX with
// their templates, v5 and the rest as before. Each input is read twice, so
// the templates it carries are known the second time (the refresh path,
// and data read with them); the store is emptied between inputs, so each
// run depends on its input alone. No read past the received bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/config.h"
#include "common/debug_log.h"
#include "common/table_clear.h"
#include "common/traffic_table.h"
#include "netflow/datagram_input.h"
#include "netflow/sequence_loss.h"

namespace {

statistics stats{};

void setup() {
  sys_log_hook = [](int, const char*) {};
  cfg = std::make_unique<config>();
  cfg->segment = {{0, 0x00000000u}};
  cfg->ignoremask = inet_addr("255.255.255.0");
  cfg->ignorenet = {{inet_addr("128.0.0.0"), inet_addr("128.0.0.0")}};
  cfg->dontignore = {{inet_addr("192.0.0.0"), inet_addr("192.0.0.0")}};
  packets = &stats;
  // The sampling line and the statistics lines are formatted too.
  debug_level = DBG_MISC | DBG_STATS;
  traffic_table_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  // An exact-size copy: any read past the datagram hits the redzone.
  std::vector<unsigned char> bytes(data, data + size);
  flow_templates.reset();
  now = 1000;
  process_datagram(bytes.data(), bytes.size(), inet_addr("127.0.0.1"));
  now = 1001;
  process_datagram(bytes.data(), bytes.size(), inet_addr("127.0.0.1"));
  if (plistsize > 10000) traffic_tables_clear();
  if (size % 64 == 0) flow_sequences.reset();
  return 0;
}
