/*
 * Feeds hand-made NetFlow v5 headers to a sequence_tracker and checks how many records it counts
 * as lost. A header's sequence plus its record count gives the sequence expected next from the
 * same exporter and engine, and a step beyond that is a loss. Each test makes its own tracker, so
 * no counts carry over.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/base/debug_log.h"
#include "datagram_builder.h"
#include "netflow/sequence_loss.h"
#include "tests/support/debug_output.h"

namespace {

using nf_test::ip;

struct step {
  uint32_t seq;
  uint16_t count;
  uint32_t uptime;
};

// The fields are set in host byte order, with no conversion, and those not named stay zero.
Flow5StatHdr header(const step& s, uint8_t engine_type = 0, uint8_t engine_id = 0) {
  Flow5StatHdr h{};
  h.version = 5;
  h.count = s.count;
  h.flow_sequence = s.seq;
  h.SysUptime = s.uptime;
  h.engine_type = engine_type;
  h.engine_id = engine_id;
  return h;
}

// In "two gaps", 0 + 30 expects 30 but 40 comes (10 lost), then 40 + 30 expects 70 but 100 comes
// (30 lost). The sums wrap at 32 bits: 0xFFFFFFF0 + 16 is 0. A late datagram takes its 30 records
// off the loss without moving the expected number back, so 90 still follows 60. An uptime that
// falls means a restart, even when the sequence jumps ahead.
TEST(SequenceLoss, GapsCountRestartsAndLateDatagramsDoNot) {
  struct {
    const char* name;
    std::vector<step> steps;
    uint64_t lost;
  } cases[] = {
      {"in order", {{0, 30, 10}, {30, 30, 20}, {60, 5, 30}}, 0},
      {"first datagram starts anywhere", {{5000, 30, 10}, {5030, 30, 20}}, 0},
      {"one datagram missing", {{0, 30, 10}, {60, 30, 30}}, 30},
      {"two gaps", {{0, 30, 10}, {40, 30, 20}, {100, 1, 30}}, 10 + 30},
      {"wrap of the counter", {{0xFFFFFFF0u, 16, 10}, {0, 30, 20}, {30, 1, 30}}, 0},
      {"gap across the wrap", {{0xFFFFFFF0u, 16, 10}, {10, 30, 20}}, 10},
      {"restart: sequence and uptime back", {{0, 30, 100000}, {30, 30, 200000}, {0, 30, 50}}, 0},
      {"restart far back with uptime forward", {{900000, 30, 10}, {0, 30, 20}, {30, 30, 30}}, 0},
      {"restart, then a gap counts again", {{0, 30, 100000}, {0, 30, 10}, {60, 30, 20}}, 30},
      {"late datagram gives its records back", {{0, 30, 10}, {60, 30, 30}, {30, 30, 20}, {90, 30, 40}}, 0},
      {"uptime back with the sequence ahead", {{0, 30, 100000}, {600, 30, 5}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracker = std::make_unique<sequence_tracker>();
    for (const step& s : c.steps) tracker->note(ip("127.0.0.1"), header(s));
    EXPECT_EQ(tracker->lost(), c.lost);
  }
}

TEST(SequenceLoss, ExportersAndEnginesAreFollowedApart) {
  auto tracker = std::make_unique<sequence_tracker>();
  // Two engines of one exporter and a second exporter, interleaved in order.
  for (uint32_t n = 0; n < 5; ++n) {
    tracker->note(ip("127.0.0.1"), header({n * 30, 30, n}, 0, 0));
    tracker->note(ip("127.0.0.1"), header({1000 + n * 30, 30, n}, 0, 1));
    tracker->note(ip("127.0.0.2"), header({7 + n * 30, 30, n}, 0, 0));
  }
  EXPECT_EQ(tracker->lost(), 0u);
  // After five datagrams this exporter is due at 7 + 150 = 157; 187 skips 30 records.
  tracker->note(ip("127.0.0.2"), header({7 + 6 * 30, 30, 9}, 0, 0));
  uint64_t lost_second = 0, records = 0;
  int exporters = 0;
  tracker->for_each([&](const exporter_sequence& e) {
    ++exporters;
    records += e.received;
    if (e.addr == ip("127.0.0.2")) lost_second = e.lost;
  });
  // Entries are per exporter and engine, so two addresses make three. The records are 16 datagrams
  // of 30.
  EXPECT_EQ(exporters, 3);
  EXPECT_EQ(lost_second, 30u);
  EXPECT_EQ(records, 16u * 30u);
}

TEST(SequenceLoss, FullTableStopsFollowingWithoutLosingCounts) {
  auto tracker = std::make_unique<sequence_tracker>();
  // Three more exporters than there are slots: the last three find no room, and each adds one to
  // untracked().
  for (uint32_t n = 0; n < sequence_tracker::SLOTS + 3; ++n)
    tracker->note(htonl(0x7F000000u + n), header({0, 30, 1}));
  EXPECT_EQ(tracker->untracked(), 3u);
  // Every exporter that found room is still found again.
  for (uint32_t n = 0; n < sequence_tracker::SLOTS; ++n)
    tracker->note(htonl(0x7F000000u + n), header({60, 30, 2}));
  // Sequence 60 after 0 + 30 loses 30 for each exporter followed. Had one not been found again,
  // this sum would fall short.
  EXPECT_EQ(tracker->lost(), 30u * sequence_tracker::SLOTS);
  EXPECT_EQ(tracker->untracked(), 3u);
}

TEST(SequenceLoss, StatisticsLineNamesExporterEngineAndLoss) {
  auto tracker = std::make_unique<sequence_tracker>();
  tracker->note(ip("127.0.0.9"), header({0, 30, 1}, 2, 7));
  // 45 arrives where 30 was due, so 15 are lost; the 60 records are those received.
  tracker->note(ip("127.0.0.9"), header({45, 30, 2}, 2, 7));
  std::string log = test_support::debug_output(DBG_STATS, [&] { tracker->log_stats(); });
  EXPECT_NE(log.find("[STATS] exporter 127.0.0.9 engine 2/7: records:60 lost:15\n"), std::string::npos)
      << log;
}

}  // namespace
