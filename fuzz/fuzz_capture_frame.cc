// The frame decoders (IPv4 and IPv6) and the accounting rules on arbitrary
// bytes, then the whole road of handle_frame, under a configuration that
// uses every rule of both families, so that each path meets short and odd
// frames.
#include <arpa/inet.h>

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "capture/frame.h"
#include "common/decode/frame_decoder.h"
#include "capture/masq.h"
#include "common/config/config.h"
#include "common/table/rules.h"
#include "common/table/traffic_table.h"
#include "common/flush/table_clear.h"

namespace {
// The target's configuration record and table, owned as an agent's main
// owns its own.
config_ptr configuration;
record_table table;
}  // namespace

namespace {

uint32_t addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

ipv6_network net6(const char* cidr) {
  ipv6_network n;
  parse_ipv6_network(cidr, n);
  return n;
}

statistics own_stats;
// Rules of their own, turning as tollflow's do, beside the road's.
accounting_rules passed_only_rules{alternation_turn::passed_only};

void setup() {
  configuration = std::make_unique<config>();
  configuration->segment = {{addr("10.0.0.0"), addr("255.0.0.0")}, {addr("0.0.0.0"), addr("128.0.0.0")}};
  configuration->ignorenet = {{addr("10.9.0.0"), addr("255.255.0.0")}};
  configuration->dontignore = {{addr("10.9.9.0"), addr("255.255.255.0")}};
  configuration->hostlist = {{addr("10.0.0.1")}, {addr("10.0.0.2")}};
  configuration->ignoremask = addr("255.255.255.0");
  configuration->promisc.push_back(promisc_device{"eth0"});
  configuration->masqif = addr("10.0.0.3");
  // The IPv6 networks of the seeds (tests/fixtures/pcap/mixed6.py) and half
  // of all addresses, so that random addresses meet the rules too.
  configuration->segment6 = {net6("2001:db8:1::/48"), net6("::/1")};
  configuration->ignorenet6 = {net6("2001:db8:ffff::/48"), net6("2001:4860::/32")};
  configuration->dontignore6 = {net6("2001:4860::8888/128")};
  configuration->ignoremask6 = 64;
  configuration->ignoremask6_bits = ipv6_prefix_mask(64);
  masq_table_path = "/nonexistent/ip_masquerade";
  table.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  // An exact copy, so that a read past the captured length is caught.
  auto frame = std::make_unique<uint8_t[]>(size);
  if (size) std::memcpy(frame.get(), data, size);
  const uint32_t caplen = static_cast<uint32_t>(size);
  // The length on the wire is not in the input: the frame's own, and one
  // its last two bytes tell, larger (a short snapshot) or smaller (a
  // capture file whose record says less than it holds).
  const uint32_t told = size >= 2 ? static_cast<uint32_t>(data[size - 2] << 8 | data[size - 1]) : 0;
  for (const uint32_t wirelen : {caplen, told}) {
    const uint64_t frame_size = std::max(caplen, wirelen) - uint64_t{frame_layout::ETHER_HEADER};
    if (std::optional<traffic_key> key = decode_frame(frame.get(), caplen, wirelen)) {
      // A total length of 0, and only that, takes the frame's length: no
      // readable IPv4 frame bills 0 bytes.
      const bool zero = read_be16(frame.get() + frame_layout::IP_TOTAL_LENGTH) == 0;
      if (key->size_from_frame != zero || (zero && key->size != frame_size) || key->size == 0) __builtin_trap();
      passed_only_rules.apply(*key, *configuration, own_stats);
    }
    if (std::optional<traffic_key6> key = decode_frame6(frame.get(), caplen, wirelen)) {
      if (key->size_from_frame && key->size != frame_size) __builtin_trap();
      passed_only_rules.apply6(*key, *configuration, own_stats);
    }
  }
  handle_frame(table, *configuration, frame.get(), caplen, told);
  if (table.plistsize > 100000) traffic_tables_clear(table);
  return 0;
}
