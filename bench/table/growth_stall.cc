// How long one registration can keep the receive loop while the traffic
// table fills from empty: every registration of a fill to PAIRS new host
// pairs (each found again once, later) is timed on its own, and the longest,
// the count above 10 and 100 microseconds and the total are printed. The
// index's growths are where a registration can take long: this shows
// whether one ever stops the loop for longer than a batch of frames or
// datagrams takes.
//
//   growth_stall [PAIRS [ROUNDS]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "common/base/name_table.h"
#include "common/config/config.h"
#include "common/table/traffic_table.h"

int main(int argc, char* argv[]) {
  const uint32_t pairs = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  config unbounded;
  unbounded.maxrecords = 0;
  const uint32_t device = device_of("eth0");
  using clock = std::chrono::steady_clock;
  for (int round = 0; round < rounds; ++round) {
    auto table = std::make_unique<record_table>();
    table->follow(unbounded);
    table->now = 1704067200;
    std::mt19937 rng(20270104 + round);
    std::vector<uint32_t> remote(pairs);
    for (uint32_t& r : remote) r = rng();
    const auto local = [](uint32_t i) { return (i + 1) * 2654435761u; };
    uint64_t longest = 0, above10 = 0, above100 = 0;
    const auto start = clock::now();
    // A new pair and a known one by turns, as a capture of short
    // conversations gives them.
    for (uint32_t i = 0; i < pairs; ++i) {
      for (uint32_t k : {i, static_cast<uint32_t>(rng() % (i + 1))}) {
        const auto t0 = clock::now();
        table->register_packet(local(k), remote[k], 6, 1000, 80, 100, device, nullptr, 1);
        const uint64_t ns =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0).count());
        longest = std::max(longest, ns);
        above10 += ns > 10000;
        above100 += ns > 100000;
      }
    }
    const double total = std::chrono::duration<double>(clock::now() - start).count();
    if (table->plistsize != pairs) {
      std::fprintf(stderr, "%u records for %u pairs\n", table->plistsize, pairs);
      return 1;
    }
    std::printf("%u pairs: %.3f s for %u registrations, longest %.1f us, %llu above 10 us, %llu above 100 us\n",
                pairs, total, 2 * pairs, longest / 1000.0, static_cast<unsigned long long>(above10),
                static_cast<unsigned long long>(above100));
    for (ipdata*& head : table->plist)
      while (head != nullptr) {
        ipdata* r = head;
        head = r->next;
        free_record(r);
      }
  }
  return 0;
}
