/*
 * Drives two paths of the collector without a socket: the rereading of the configuration file, and
 * the way of a datagram's bytes through process_datagram into the traffic table, the sequence
 * tracking and the tally of unsupported versions. The fixture owns the table, the configuration
 * and the core over both; the paths also share process-wide state, such as conf_file,
 * flow_sequences and unsupported_seen, which a test must set or have reset before it calls them.
 * What was logged is read back from a log_capture that has to exist before the call.
 */
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/base/debug_log.h"
#include "common/config/config.h"
#include "common/flush/accounting_core.h"
#include "common/table/traffic_table.h"
#include "tests/support/tables.h"
#include "datagram_builder.h"
#include "log_capture.h"
#include "netflow/daemon.h"
#include "netflow/datagram_input.h"
#include "netflow/exporter_stats.h"
#include "netflow/flow_account.h"
#include "netflow/sequence_loss.h"
#include "netflow/signals.h"
#include "tests/support/temp_path.h"

namespace {

using nf_test::datagram;
using nf_test::ip;
using nf_test::log_capture;

// Resets the process-wide state that would carry over from one test to the next.
// flow_template_stats is not among it, so tests compare its counters with a value taken
// beforehand, and a test that accounts flows sets the order of flow_rules itself.
struct collector : ::testing::Test {
  void SetUp() override {
    table.reset();
    stats = {};
    configuration = std::make_unique<config>();
    configuration->port = 1234;
    configuration->segment = {{ip("10.0.0.0"), ip("255.0.0.0")}};
    flow_sequences.reset();
    // A pair of exporter and version left from an earlier test would be counted silently where a
    // line is expected.
    unsupported_seen = {};
    mode_daemon = 1;
    trace_level = 3;
  }
  void TearDown() override {
    test_support::free_tables(table);
    configuration.reset();
    if (!temp.empty()) unlink(temp.c_str());
  }
  // Writes a configuration file and remembers its path for TearDown to unlink. Only one path is
  // kept, so a test calls this once. mkstemp replaces the X's in place, hence the writable copy of
  // the template.
  std::string write_temp(const std::string& text) {
    std::string name_text = test_support::temp_template("tollflow_conf_XXXXXX");
    char* name = name_text.data();
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    temp = name;
    return temp;
  }
  // The record in force, which the reread replaces, and the core over it.
  config_ptr configuration;
  // Order matters: core and stats are bound to table and configuration, so they are declared after
  // them. The configuration is still null at that moment and SetUp fills it before use.
  record_table table;
  accounting_core core{table, configuration};
  statistics& stats = table.stats;
  std::string temp;
};

TEST_F(collector, FailedRereadKeepsTheRecordInUseAndSaysSo) {
  // The address is compared, not the contents: a failed reread must leave the very same object in
  // place.
  const config* before = configuration.get();
  // The reread takes its path from this global, not from an argument.
  snprintf(conf_file, sizeof conf_file, "%s", "/nonexistent/billing.conf");
  log_capture cap;
  reread_configuration(core, configuration);
  EXPECT_EQ(configuration.get(), before);
  ASSERT_FALSE(cap.lines.empty());
  EXPECT_EQ(cap.lines.back().priority, LOG_ERR);
  EXPECT_EQ(cap.lines.back().text,
            "error reading config file `/nonexistent/billing.conf': No such file or directory, keeping the previous "
            "configuration");
}

// The reading's debug level and lines come only with a record the agent takes.
TEST_F(collector, RejectedRereadKeepsTheDebugLevelAndLines) {
  std::string path = write_temp("logfile /tmp/x.log\ndumpfile /tmp/x.dump\ndebug 4095\nline eth9 south\nbogus 1\n");
  snprintf(conf_file, sizeof conf_file, "%s", path.c_str());
  const config* before = configuration.get();
  // debug_level() gives a reference to a value outside the fixture, so the test puts it back at
  // its end.
  const int saved_level = debug_level();
  debug_level() = 5;
  std::vector<dev2line_entry> saved_lines = std::move(configuration->device_lines);
  configuration->device_lines = {{"eth0", "north"}};
  log_capture cap;
  reread_configuration(core, configuration);
  EXPECT_EQ(configuration.get(), before);
  EXPECT_EQ(debug_level(), 5);
  ASSERT_EQ(configuration->device_lines.size(), 1u);
  EXPECT_EQ(configuration->device_lines[0].netinterface, "eth0");
  ASSERT_FALSE(cap.lines.empty());
  EXPECT_EQ(cap.lines.back().text, "error reading config file `" + path +
                                       "': unknown keyword bogus in line 5, keeping the previous configuration");
  debug_level() = saved_level;
  configuration->device_lines = std::move(saved_lines);
}

// The table follows the new record from the next flow record on.
TEST_F(collector, RereadReplacesTheRecord) {
  std::string path = write_temp("logfile /tmp/x.log\ndumpfile /tmp/x.dump\ndport 4321\ndisable 3\nmaxrecords 1\n"
                                "segment 10.0.0.0 255.0.0.0\n");
  snprintf(conf_file, sizeof conf_file, "%s", path.c_str());
  log_capture cap;
  reread_configuration(core, configuration);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->port, 4321);
  // The core must hand out the new record at once, not the one it was built over.
  EXPECT_EQ(&core.conf(), configuration.get());
  // The disabled set is a bit mask: "disable 3" gives 1 << 3 = 8.
  EXPECT_EQ(table.disabled(), 1 << 3);
  flow_rules.set_order(-1);
  datagram d;
  d.sequence(1).flows({{"10.0.0.1", "8.8.8.8", 1, 10}});
  process_datagram(table, *configuration, d.bytes.data(), d.bytes.size(), ip("127.0.0.7"));
  // A single flow record is enough to reach maxrecords 1.
  EXPECT_TRUE(table.table_full) << "the new maxrecords bounds the table";
}

// Sequence 90 with two flows makes 92 the next expected number; the second datagram starts at 122,
// so 122 - 92 = 30 flows are lost. All three flows have the same key, so the table holds one
// record while stats.ip counts three.
TEST_F(collector, DatagramIsConvertedTrackedAndAccounted) {
  flow_rules.set_order(1);
  datagram d;
  d.sequence(90).flows({{"10.0.0.1", "8.8.8.8", 1, 10}, {"10.0.0.1", "8.8.8.8", 1, 20}});
  process_datagram(table, *configuration, d.bytes.data(), d.bytes.size(), ip("127.0.0.7"));
  datagram later;
  later.sequence(122).flows({{"10.0.0.1", "8.8.8.8", 1, 30}});
  process_datagram(table, *configuration, later.bytes.data(), later.bytes.size(), ip("127.0.0.7"));
  EXPECT_EQ(stats.ip, 3u);
  EXPECT_EQ(table.plistsize, 1u);
  EXPECT_EQ(flow_sequences.lost(), 30u);
  // Another version is traced and counted, and accounts nothing.
  log_capture cap;
  const uint64_t others = flow_template_stats.other_versions;
  datagram v7(7, 1);
  process_datagram(table, *configuration, v7.bytes.data(), v7.bytes.size(), ip("127.0.0.7"));
  EXPECT_EQ(stats.ip, 3u);
  EXPECT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(flow_template_stats.other_versions, others + 1);
  // A v9 header goes to the v9 reader: no trace line, no other version.
  datagram v9(9, 1);
  process_datagram(table, *configuration, v9.bytes.data(), v9.bytes.size(), ip("127.0.0.7"));
  EXPECT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(flow_template_stats.other_versions, others + 1);
}

// The line of another version comes for the first datagram of each exporter
// and version (FFFF is -1 in it); the others are counted and told at the
// report, one line a pair.
TEST_F(collector, OtherVersionsAreToldOncePerExporterAndCountedAfterwards) {
  // The version is the first two bytes, a missing one taken as zero: the single byte 01 reads as
  // 256, and an empty datagram as 0. The single byte 00 is therefore the same pair as the empty
  // one and gets no line.
  struct {
    std::vector<unsigned char> bytes;
    const char* from;
    const char* line;  // null: counted only
  } datagrams[] = {
      {datagram(7, 1).bytes, "192.0.2.1", "NetFlow version 7 is unsupported"},
      {datagram(7, 1).bytes, "192.0.2.1", nullptr},
      {datagram(7, 1).bytes, "192.0.2.2", "NetFlow version 7 is unsupported"},
      {datagram(0xFFFF, 1).bytes, "192.0.2.1", "NetFlow version -1 is unsupported"},
      {{0x01}, "192.0.2.1", "NetFlow version 256 is unsupported"},
      {{}, "192.0.2.1", "NetFlow version 0 is unsupported"},
      {datagram(0xFFFF, 1).bytes, "192.0.2.1", nullptr},
      {datagram(7, 1).bytes, "192.0.2.1", nullptr},
      {{0x00}, "192.0.2.1", nullptr},
  };
  log_capture cap;
  const uint64_t others = flow_template_stats.other_versions;
  for (const auto& d : datagrams) {
    SCOPED_TRACE(d.line != nullptr ? d.line : "counted");
    // Each pass then sees only the lines of its own datagram.
    cap.lines.clear();
    process_datagram(table, *configuration, d.bytes.data(), d.bytes.size(), ip(d.from));
    if (d.line == nullptr) {
      EXPECT_TRUE(cap.lines.empty());
    } else {
      ASSERT_EQ(cap.lines.size(), 1u);
      EXPECT_EQ(cap.lines[0].priority, LOG_INFO);
      EXPECT_EQ(cap.lines[0].text, d.line);
    }
  }
  // Datagrams that got a line are counted here as well, all nine of them.
  EXPECT_EQ(flow_template_stats.other_versions, others + std::size(datagrams));
  EXPECT_EQ(stats.ip, 0u);

  cap.lines.clear();
  report_unsupported_versions();
  std::vector<std::string> told;
  for (const auto& l : cap.lines) told.push_back(l.text);
  EXPECT_EQ(told, (std::vector<std::string>{
                      "NetFlow version 7 is unsupported: 2 more datagrams from 192.0.2.1 since the last count",
                      "NetFlow version -1 is unsupported: 1 more datagrams from 192.0.2.1 since the last count",
                      "NetFlow version 0 is unsupported: 1 more datagrams from 192.0.2.1 since the last count",
                  }));
  // Told: the next report has nothing to say, and a known pair stays known.
  cap.lines.clear();
  // The report set the count back to zero but kept the pair, so this datagram logs nothing itself
  // and the one captured line is the report's.
  process_datagram(table, *configuration, datagrams[0].bytes.data(), datagrams[0].bytes.size(), ip("192.0.2.1"));
  report_unsupported_versions();
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].text, "NetFlow version 7 is unsupported: 1 more datagrams from 192.0.2.1 since the last count");
}

}  // namespace
