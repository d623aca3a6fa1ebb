// The records both database benchmarks store: count records over accounts
// accounts, account k's subscribers in 10.a.b.0/24 (a = k / 256, b = k %
// 256, as test_support::reset_accounts maps them), half of them sources and
// half destinations, byte counts drawn from a fixed seed.
#pragma once

#include <arpa/inet.h>

#include <ctime>
#include <random>
#include <utility>
#include <vector>

#include "common/table/traffic_table.h"

inline std::vector<ipdata> bench_records(size_t count, unsigned accounts) {
  std::mt19937 random(42);
  std::vector<ipdata> records(count);
  for (size_t i = 0; i < count; ++i) {
    unsigned k = 1 + static_cast<unsigned>(i % accounts);
    ipdata& r = records[i];
    r.src = htonl(0x0A000000u | k << 8 | (1 + random() % 254));
    r.dst = htonl(0xC0A80000u | (random() & 0xFFFF));
    if (i % 2 != 0) std::swap(r.src, r.dst);
    r.proto = i % 3 == 0 ? 17 : 6;
    r.bytes = static_cast<uint32_t>(40 + random() % 1500000);
    r.bytesout = static_cast<uint32_t>(40 + random() % 150000);
    r.count = 1;
    r.set_device_name("eth0");
    r.when = time(nullptr) - 60;
  }
  return records;
}
