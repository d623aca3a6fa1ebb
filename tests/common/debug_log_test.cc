#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "common/debug_log.h"
#include "tests/support/debug_output.h"

namespace {

std::string format_line(long when, int mask, const char* fmt, ...) {
  char out[512];
  va_list ap;
  va_start(ap, fmt);
  dbg_format_line(out, sizeof out, when, mask, fmt, ap);
  va_end(ap);
  return out;
}

TEST(DebugLog, LevelNameIsTheLowestSetBit) {
  struct {
    int mask;
    const char* name;
  } cases[] = {
      {0x2, "CONF "},  {0x4, "STATE"}, {0x204, "STATE"}, {0x200, "SIG  "},
      {0x400, "ERROR"}, {0x40000000, "ANNOY"}, {0x0, "NONE "}, {0x1, "NONE "},
      {0x800, ""},     {0x100, "STATS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_STREQ(dbg_level_name(c.mask), c.name);
  }
}

TEST(DebugLog, LineCarriesLocalTimeLevelAndMessage) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 15 March 2001 10:20:05 UTC
  EXPECT_EQ(format_line(984651605L, DBG_STATE, "entering daemon_stop\n"),
            "15/03 10:20:05 [STATE] entering daemon_stop\n");
  EXPECT_EQ(format_line(984651605L, DBG_STATE | DBG_SIG, "x %d\n", 7), "15/03 10:20:05 [STATE] x 7\n");
}

TEST(DebugLog, MaskTestWritesOnlySharedBits) {
  std::string written = test_support::debug_output(DBG_STATS, [] {
    DBG(DBG_STATE, "hidden\n");
    DBG(DBG_STATE | DBG_STATS, "shown\n");
  });
  EXPECT_EQ(written.find("hidden"), std::string::npos);
  EXPECT_NE(written.find("[STATE] shown\n"), std::string::npos);
}

}  // namespace
