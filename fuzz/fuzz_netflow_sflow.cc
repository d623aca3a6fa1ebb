// Any sFlow v5 datagram, through the reader, the agents' loss table and the
// accounting of each sample's packet: no read past the received bytes,
// whatever its counts, lengths and header lengths say. The first word is
// made 5, so that every input is read as sFlow.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/base/ipv6.h"
#include "common/flush/table_clear.h"
#include "common/table/traffic_table.h"
#include "netflow/datagram_input.h"

namespace {

config_ptr configuration;
record_table table;

void setup() {
  sys_log_hook() = [](int, const char*) {};
  configuration = std::make_unique<config>();
  // Wide networks of both families, so that random addresses reach every rule.
  configuration->segment = {{0, 0x00000000u}};
  ipv6_network all6;
  parse_ipv6_network("::/0", all6);
  configuration->segment6 = {all6};
  configuration->ignoremask = inet_addr("255.255.255.0");
  configuration->ignorenet = {{inet_addr("128.0.0.0"), inet_addr("128.0.0.0")}};
  configuration->dontignore = {{inet_addr("192.0.0.0"), inet_addr("192.0.0.0")}};
  table.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  // An exact-size copy: any read past the datagram hits the redzone.
  std::vector<unsigned char> bytes(data, data + size);
  if (bytes.size() >= 4) {
    bytes[0] = bytes[1] = bytes[2] = 0;
    bytes[3] = 5;
  }
  process_datagram(table, *configuration, bytes.data(), bytes.size(), exporter_address(inet_addr("127.0.0.1")));
  if (table.plistsize > 20000) traffic_tables_clear(table);
  return 0;
}
