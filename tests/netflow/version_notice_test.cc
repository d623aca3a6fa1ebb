#include "netflow/version_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> told(unsupported_versions& seen) {
  std::vector<std::string> lines;
  seen.report(
      [&](const version_exporter& exporter, uint16_t version, uint64_t count) {
        lines.push_back(std::to_string(exporter.ipv4()) + " v" + std::to_string(version) + " x" + std::to_string(count));
      },
      [&](uint64_t count) { lines.push_back("crowded x" + std::to_string(count)); });
  return lines;
}

// A flood of another version from many senders stays within the table:
// one line per pair that found room, the rest counted in one sum.
TEST(UnsupportedVersions, TableFullCountsTheRestWithoutALine) {
  unsupported_versions seen;
  size_t first_lines = 0;
  for (uint32_t exporter = 1; exporter <= 200; ++exporter)
    for (int i = 0; i < 3; ++i) first_lines += seen.note(exporter, 7) ? 1 : 0;
  EXPECT_EQ(first_lines, unsupported_versions::ROOM);
  std::vector<std::string> lines = told(seen);
  ASSERT_EQ(lines.size(), unsupported_versions::ROOM + 1);
  EXPECT_EQ(lines.front(), "1 v7 x2");
  EXPECT_EQ(lines.back(), "crowded x" + std::to_string((200 - unsupported_versions::ROOM) * 3));
}

// A pair silent over a whole period gives its place up: the next sender
// finds room, and the silent one is told again when it comes back.
TEST(UnsupportedVersions, SilentPairsGiveTheirPlaceUp) {
  unsupported_versions seen;
  for (uint32_t exporter = 1; exporter <= unsupported_versions::ROOM; ++exporter) EXPECT_TRUE(seen.note(exporter, 1));
  EXPECT_FALSE(seen.note(1000, 1));  // full
  EXPECT_EQ(told(seen), std::vector<std::string>{"crowded x1"});
  // Only exporter 1 sends in this period; the others are forgotten at its end.
  EXPECT_FALSE(seen.note(1, 1));
  EXPECT_FALSE(seen.note(1000, 1));  // still full until the report
  EXPECT_EQ(told(seen), (std::vector<std::string>{"1 v1 x1", "crowded x1"}));
  EXPECT_TRUE(seen.note(1000, 1));
  EXPECT_FALSE(seen.note(1, 1));  // still known
  EXPECT_TRUE(seen.note(2, 1));   // told again
  EXPECT_TRUE(seen.note(2, 8));   // another version of a known exporter
  EXPECT_EQ(told(seen), std::vector<std::string>{"1 v1 x1"});
}

}  // namespace
