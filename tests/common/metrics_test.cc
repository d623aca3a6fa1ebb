/*
 * Checks the metrics output at three levels: the text builder, the step that puts the text on
 * disk, and the core that feeds both from its own counters. The text tests compare exact strings.
 * The MetricsFile tests use a fresh directory each and look at what a write leaves there, on
 * success and on failure. The CoreMetrics tests drive flushes and child exits through the fake
 * process layer, then read the file back and look for whole lines. Counts build up within a test,
 * so the order of its flushes and reaps decides the numbers expected.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/flush/core_metrics.h"
#include "common/base/metrics.h"
#include "common/records/writer_counts.h"
#include "core_fixture.h"

using namespace core_test;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "<none>";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares whole lines, not substrings: a search for a sample ending in "} 1" must not be
// satisfied by one ending in "} 10". getline strips the newline, so the wanted line is given
// without it.
bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

// Only the quote, the backslash and the newline are escaped in a label value. An empty value still
// gives a complete pair, and dots, dashes and colons pass through unchanged.
TEST(MetricLabel, ValuesAreEscapedAsTheFormatWants) {
  const struct {
    const char* value;
    const char* label;
  } cases[] = {
      {"eth0", "device=\"eth0\""},
      {"", "device=\"\""},
      {"a\"b", "device=\"a\\\"b\""},
      {"a\\b", "device=\"a\\\\b\""},
      {"a\nb", "device=\"a\\nb\""},
      {"br-0.1:x", "device=\"br-0.1:x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(metric_label("device", c.value), c.label);
  }
}

// One family may carry several samples under a single HELP and TYPE pair, and the common label
// comes ahead of the sample's own. Help text escapes the backslash and the newline, so it stays on
// one line. Doubles are printed with nine significant digits: 18446744073709551615.0 becomes
// 1.84467441e+19, while 0.25 stays as it is.
TEST(MetricsText, FamiliesSamplesAndLabels) {
  metrics_text m("agent=\"tolleth\"");
  m.counter("tollmark_ip_total", "Frames that passed", 42);
  m.family("tollmark_flushes_total", "counter", "Flushes, by outcome");
  m.sample("tollmark_flushes_total", uint64_t{3}, "outcome=\"written\"");
  m.sample("tollmark_flushes_total", uint64_t{0}, "outcome=\"postponed\"");
  m.gauge("tollmark_flush_duration_seconds", "Back\\slash and\nline end", 0.25);
  m.gauge("tollmark_records", "Records", 18446744073709551615.0);
  EXPECT_EQ(m.text(),
            "# HELP tollmark_ip_total Frames that passed\n"
            "# TYPE tollmark_ip_total counter\n"
            "tollmark_ip_total{agent=\"tolleth\"} 42\n"
            "# HELP tollmark_flushes_total Flushes, by outcome\n"
            "# TYPE tollmark_flushes_total counter\n"
            "tollmark_flushes_total{agent=\"tolleth\",outcome=\"written\"} 3\n"
            "tollmark_flushes_total{agent=\"tolleth\",outcome=\"postponed\"} 0\n"
            "# HELP tollmark_flush_duration_seconds Back\\\\slash and\\nline end\n"
            "# TYPE tollmark_flush_duration_seconds gauge\n"
            "tollmark_flush_duration_seconds{agent=\"tolleth\"} 0.25\n"
            "# HELP tollmark_records Records\n"
            "# TYPE tollmark_records gauge\n"
            "tollmark_records{agent=\"tolleth\"} 1.84467441e+19\n");
}

// With an empty common label a bare sample has no braces at all, and a labelled one has no stray
// comma before its own label.
TEST(MetricsText, NoLabelsNoBraces) {
  metrics_text m("");
  m.counter("a_total", "A", 1);
  m.family("b_total", "counter", "B");
  m.sample("b_total", uint64_t{2}, "x=\"y\"");
  EXPECT_EQ(m.text(), "# HELP a_total A\n# TYPE a_total counter\na_total 1\n"
                      "# HELP b_total B\n# TYPE b_total counter\nb_total{x=\"y\"} 2\n");
}

class MetricsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = test_support::temp_template("tollmark-metrics.XXXXXX");
    // mkdtemp replaces the X characters in the buffer itself, so the directory's name can be taken
    // from tmpl only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/tolleth.prom";
  }
  void TearDown() override {
    // With an error_code remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
  std::string path_;
};

// The second write has to replace the first, not add to it, and the finished file must be readable
// by a process of another user. The mode is compared exactly, without the file type bits.
TEST_F(MetricsFile, ReplacedWholeAndReadableByTheExporter) {
  ASSERT_TRUE(write_metrics_file(path_, "first 1\n"));
  ASSERT_TRUE(write_metrics_file(path_, "second 2\n"));
  EXPECT_EQ(read_file(path_), "second 2\n");
  EXPECT_EQ(read_file(path_ + ".tmp"), "<none>") << "the temporary file is renamed away";
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The link sits at the temporary name, path plus ".tmp", which the writer has to open before it
// can rename. The refusal must come before anything is changed: the link's target keeps its text
// and the previous metrics stay in place.
TEST_F(MetricsFile, APlantedLinkIsNotFollowedAndTheOldFileStays) {
  ASSERT_TRUE(write_metrics_file(path_, "old 1\n"));
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(symlink(victim.c_str(), (path_ + ".tmp").c_str()), 0);
  // Cleared first, so the ELOOP checked below cannot be left over from an earlier call.
  errno = 0;
  EXPECT_FALSE(write_metrics_file(path_, "new 2\n"));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(path_), "old 1\n");
}

// The caller learns the cause from errno, which must still hold ENOENT when the function returns
// false.
TEST_F(MetricsFile, ADirectoryThatIsNotThereFails) {
  errno = 0;
  EXPECT_FALSE(write_metrics_file(dir_ + "/no/such/dir/x.prom", "x 1\n"));
  EXPECT_EQ(errno, ENOENT);
}

// What the core puts in the file at each flush, from the flush's own
// counts: the flush and the writers it reaped, the statistics record, the
// table and the spool.
class CoreMetrics : public CoreTest {
 protected:
  // The base fixture is set up before its configuration is changed, and follow_config comes last
  // so that the core sees both values.
  void SetUp() override {
    CoreTest::SetUp();
    configuration->metricsfile = work_dir + "/tolleth.prom";
    configuration->maxrecords = 1000;
    core.follow_config();
  }
  // Drops the callbacks a test may have installed before the base fixture is taken down.
  void TearDown() override {
    core.agent_metrics.families = nullptr;
    core.agent_metrics.labels = nullptr;
    CoreTest::TearDown();
  }
  std::string metrics() const { return read_file(work_dir + "/tolleth.prom"); }
  // Queues the two results the next waits will return, the writer with the given status and the
  // dump child with a clean exit, then reports SIGCHLD. The pids are read from the core at this
  // moment, so a flush must have started the children beforehand.
  void reap(int writer_status) {
    fake.waits = {{core.children.writepid, writer_status, 0}, {core.children.dumppid, exited(0), 0}};
    child_finished(core, SIGCHLD);
  }
};

// The first flush splits the two records: one is handed to the writer and counted as written, the
// other stays and makes the table gauge 1. Since the fake writer has not been reaped, the running
// gauge is 1 as well.
TEST_F(CoreMetrics, EveryFlushWritesTheCountsOfTheFlushesAndWriters) {
  table.stats.ip = 10;
  table.stats.ip_tcp = 7;
  table.stats.ip_udp = 3;
  table.stats.ignored = 2;
  table.stats.dropped = 1;
  table.now = 2000;
  add_record(0x0a000001, 0x01010101, 1990);
  add_record(0x0a000002, 0x01010101, 1999);
  write_log(core, 0);  // hands one record over, keeps one
  std::string text = metrics();
  for (const char* line : {
           "tollmark_build_info{agent=\"tolleth\",version=\"0.1.0\"} 1",
           "tollmark_ip_total{agent=\"tolleth\"} 10",
           "tollmark_ip_protocol_total{agent=\"tolleth\",protocol=\"tcp\"} 7",
           "tollmark_ip_protocol_total{agent=\"tolleth\",protocol=\"udp\"} 3",
           "tollmark_ignored_total{agent=\"tolleth\"} 2",
           "tollmark_dropped_total{agent=\"tolleth\"} 1",
           "tollmark_records{agent=\"tolleth\"} 1",
           "tollmark_records_limit{agent=\"tolleth\"} 1000",
           "tollmark_flushes_total{agent=\"tolleth\",outcome=\"written\"} 1",
           "tollmark_records_written_total{agent=\"tolleth\"} 1",
           "tollmark_writer_running{agent=\"tolleth\"} 1",
           "tollmark_spool_records{agent=\"tolleth\"} 0",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line << "\nin\n" << text;
  }

  write_log(core, 0);  // the writer is still at work: postponed
  EXPECT_TRUE(has_line(metrics(), "tollmark_flushes_total{agent=\"tolleth\",outcome=\"postponed\"} 1"));

  const struct {
    int status;
    const char* outcome;
  } ends[] = {{exited(0), "ok"}, {exited(1), "failed"}, {killed(9), "killed"}};
  // The first round reaps the writer started at the top of the test. Each round ends in a flush,
  // because the outcome of a reaped writer is looked up in the file that flush writes.
  for (const auto& e : ends) {
    SCOPED_TRACE(e.outcome);
    // Takes away the delay a failed writer leaves behind; otherwise the flush below would be
    // skipped and there would be no writer to reap.
    core.flush.err_delay = 0;
    // After the "failed" round the closing flush was skipped by the delay, so the "killed" round
    // has to start a writer of its own here.
    if (core.flush.writing == 0) write_log(core, 0);
    reap(e.status);
    write_log(core, 0);
    EXPECT_TRUE(has_line(metrics(), std::string("tollmark_writers_total{agent=\"tolleth\",outcome=\"") +
                                        e.outcome + "\"} 1"))
        << metrics();
  }
  // A failed writer's error delay skips the flush after it: once after the
  // failed one above, once now.
  reap(exited(1));
  write_log(core, 0);
  EXPECT_TRUE(has_line(metrics(), "tollmark_flushes_total{agent=\"tolleth\",outcome=\"error_delay\"} 2")) << metrics();
  EXPECT_TRUE(has_line(metrics(), "tollmark_writers_total{agent=\"tolleth\",outcome=\"failed\"} 2")) << metrics();
}

TEST_F(CoreMetrics, TheAgentAddsItsLabelsAndFamilies) {
  // The label goes into the core's samples too, not just the agent's: tollmark_records below
  // carries device="eth1" after the agent label.
  core.agent_metrics.labels = [] { return metric_label("device", "eth1"); };
  core.agent_metrics.families = [](metrics_text& m) { m.counter("tollmark_capture_received_total", "Frames received", 77); };
  write_log(core, 0);
  std::string text = metrics();
  EXPECT_TRUE(has_line(text, "tollmark_capture_received_total{agent=\"tolleth\",device=\"eth1\"} 77")) << text;
  EXPECT_TRUE(has_line(text, "tollmark_records{agent=\"tolleth\",device=\"eth1\"} 0")) << text;
  // The agent's families come last: the core's are whole before them.
  EXPECT_EQ(text.rfind("# HELP"), text.find("# HELP tollmark_capture_received_total"));
}

// The number is taken from the closing "end N" line, and only if that line is complete: "end 3"
// without its newline counts as 0, as does a spool with no end line.
TEST_F(CoreMetrics, RecordsWaitingInTheSpoolAreCountedFromItsEndLine) {
  const struct {
    const char* spool;  // null: none
    const char* line;
  } cases[] = {
      {nullptr, "tollmark_spool_records{agent=\"tolleth\"} 0"},
      {"tollmark-spool 2\nend 0\n", "tollmark_spool_records{agent=\"tolleth\"} 0"},
      {"tollmark-spool 2\na\nb\nc\nend 3\n", "tollmark_spool_records{agent=\"tolleth\"} 3"},
      {"tollmark-spool 2\na\nb\nc\nend 3", "tollmark_spool_records{agent=\"tolleth\"} 0"},  // cut short
      {"tollmark-spool 2\na\n", "tollmark_spool_records{agent=\"tolleth\"} 0"},
  };
  const std::string spool = spool_path(configuration->dumpname);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spool != nullptr ? c.spool : "none");
    // Removes the spool of the case before, which would otherwise still be there for a case that
    // wants none.
    unlink(spool.c_str());
    // The 501 bytes of filler put the spool text well behind the start of the file, so the end
    // line has to be found from the file's end or by reading all of it.
    if (c.spool != nullptr) std::ofstream(spool) << std::string(500, '#') << "\n" << c.spool;
    write_core_metrics(core_metrics_snapshot(core), configuration.get(), core.flush.metrics_failing);
    EXPECT_TRUE(has_line(metrics(), c.line)) << metrics();
  }
}

// metrics_failing carries the state from one call to the next: the first failure logs and later
// ones stay silent until a write succeeds. An empty metricsfile means no file is written.
TEST_F(CoreMetrics, NoKeywordNoFileAndAFailureIsLoggedOnce) {
  configuration->metricsfile.clear();
  write_log(core, 0);
  EXPECT_EQ(metrics(), "<none>");

  configuration->metricsfile = work_dir + "/no/such/dir/tolleth.prom";
  lines.clear();
  write_core_metrics(core_metrics_snapshot(core), configuration.get(), core.flush.metrics_failing);
  write_core_metrics(core_metrics_snapshot(core), configuration.get(), core.flush.metrics_failing);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_WARNING);
  EXPECT_EQ(lines[0].text, "cannot write metrics file " + configuration->metricsfile + ": No such file or directory\n");

  // Written again in between, a later failure is said again.
  configuration->metricsfile = work_dir + "/tolleth.prom";
  write_core_metrics(core_metrics_snapshot(core), configuration.get(), core.flush.metrics_failing);
  configuration->metricsfile = work_dir + "/no/such/dir/tolleth.prom";
  write_core_metrics(core_metrics_snapshot(core), configuration.get(), core.flush.metrics_failing);
  EXPECT_EQ(lines.size(), 2u);
}

// A writer child counts the records it stored without an account in the
// block it shares with the agent: a real child's counts reach the agent's
// file after the child has gone.
TEST_F(CoreMetrics, AWriterChildsUnownedCountsReachTheFile) {
  writer_counts* counts = shared_writer_counts();
  ASSERT_NE(counts, nullptr);
  // The block may already hold counts from earlier in this process, so the expected values are
  // built on what is there now: plus 6 records and 10000000000 bytes from two children.
  const uint64_t records = counts->unowned_records.load();
  const uint64_t bytes = counts->unowned_bytes.load();
  for (int child = 0; child < 2; ++child) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      writer_counts* own = shared_writer_counts();
      own->unowned_records.fetch_add(3);
      // More than 32 bits can hold, so a narrower counter or a narrower printout would show.
      own->unowned_bytes.fetch_add(5000000000u);
      // _exit skips the exit handlers and the stdio buffers copied from the parent, so no test
      // output appears twice.
      _exit(0);
    }
    int status = 0;
    // Waiting for the child makes sure its additions are done before the snapshot is taken.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  write_core_metrics(core_metrics_snapshot(core), configuration.get(), core.flush.metrics_failing);
  const std::string text = metrics();
  EXPECT_TRUE(has_line(text, "tollmark_unowned_records_total{agent=\"tolleth\"} " + std::to_string(records + 6)))
      << text;
  EXPECT_TRUE(has_line(text, "tollmark_unowned_bytes_total{agent=\"tolleth\"} " + std::to_string(bytes + 10000000000u)))
      << text;
  EXPECT_TRUE(has_line(text, "# TYPE tollmark_unowned_records_total counter")) << text;
}

}  // namespace
