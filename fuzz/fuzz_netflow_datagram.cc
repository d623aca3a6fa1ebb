// Any received datagram, through conversion and accounting: no read past
// the received bytes or the buffer, whatever the header claims.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/config.h"
#include "common/debug_log.h"
#include "common/traffic_table.h"
#include "common/table_clear.h"
#include "netflow/flow_account.h"
#include "netflow/netflow_v5.h"
#include "netflow/sequence_loss.h"

namespace {

statistics stats{};

void setup() {
  sys_log_hook = [](int, const char*) {};
  cfg = std::make_unique<config>();
  // Wide networks so that random addresses reach every rule.
  cfg->segment = {{0, 0x00000000u}};
  cfg->ignoremask = inet_addr("255.255.255.0");
  cfg->ignorenet = {{inet_addr("128.0.0.0"), inet_addr("128.0.0.0")}};
  cfg->dontignore = {{inet_addr("192.0.0.0"), inet_addr("192.0.0.0")}};
  cfg->hostlist = {{inet_addr("10.0.0.1")}, {inet_addr("10.0.0.2")}};
  packets = &stats;
  traffic_table_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  // An exact-size copy: any read past the datagram hits the redzone.
  std::vector<unsigned char> bytes(data, data + size);
  IPStat5Msg msg;
  if (convert_packet(bytes.data(), bytes.size(), msg)) {
    flow_sequences.note(inet_addr("127.0.0.1"), msg.header);
    handle_frame(msg);
  }
  if (plistsize > 10000) traffic_tables_clear();
  return 0;
}
