// What the masquerade stage costs the frame road: the same frames through
// handle_frame with "serverextip" unset and set, every frame then naming the
// external address and found in the connection tracking cache. Items per
// second are frames per CPU-second.
//
//   nat_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/conntrack.h"
#include "capture/frame.h"
#include "common/config/config.h"
#include "common/table/traffic_table.h"

namespace {

constexpr int CONNECTIONS = 4096;
constexpr uint32_t EXTERNAL = 0x01020304;  // 1.2.3.4, host order

// An Ethernet II frame of 128 captured bytes: IPv4, TCP, the given ends.
std::vector<uint8_t> frame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
  std::vector<uint8_t> f(128, 0);
  f[12] = 0x08;
  f[14] = 0x45;
  f[16] = 0x05;
  f[17] = 0xDC;
  f[23] = 6;
  const uint32_t s = htonl(src), d = htonl(dst);
  std::memcpy(&f[26], &s, 4);
  std::memcpy(&f[30], &d, 4);
  f[34] = static_cast<uint8_t>(sport >> 8);
  f[35] = static_cast<uint8_t>(sport);
  f[36] = static_cast<uint8_t>(dport >> 8);
  f[37] = static_cast<uint8_t>(dport);
  return f;
}

uint32_t remote(int i) { return 0xC6330000u + static_cast<uint32_t>(i % 1024); }  // 198.51.x.x
uint16_t masq_port(int i) { return static_cast<uint16_t>(20000 + i); }

void run(benchmark::State& state, bool masquerading) {
  static config_ptr configuration;
  static record_table table;
  configuration = std::make_unique<config>();
  configuration->segment.push_back({htonl(EXTERNAL), 0xFFFFFFFF});
  configuration->promisc.push_back(promisc_device{"eth0"});
  configuration->masqif = masquerading ? htonl(EXTERNAL) : 0;
  table.reset();
  choose_nat_source(nat_source::conntrack);
  nat_mappings().clear();
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < CONNECTIONS; ++i) {
    nat_key key{htonl(remote(i)), 443, masq_port(i), 6};
    nat_mappings().insert(key, {htonl(0xC0A83200u + static_cast<uint32_t>(i % 250) + 2), 40000});
    frames.push_back(frame(EXTERNAL, remote(i), masq_port(i), 443));
    frames.push_back(frame(remote(i), EXTERNAL, 443, masq_port(i)));
  }
  table.now = 1000;
  size_t n = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& f = frames[n++ % frames.size()];
    handle_frame(table, *configuration, f.data(), static_cast<uint32_t>(f.size()), static_cast<uint32_t>(f.size()));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ServerextipUnset(benchmark::State& state) { run(state, false); }
void BM_ServerextipSet(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_ServerextipUnset);
BENCHMARK(BM_ServerextipSet);
BENCHMARK_MAIN();
