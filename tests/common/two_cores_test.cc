// Two accounting cores side by side in one process, each over its own table
// and configuration record, as two agents would have them: records, flushes,
// writer and dump children and what their ends mean stay with the core that
// started them. Real forks, real text logs.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/agent_profile.h"
#include "common/base/debug_log.h"
#include "common/config/config.h"
#include "common/flush/accounting_core.h"
#include "common/flush/flush.h"
#include "common/records/dump_file.h"
#include "common/sys/proc_seam.h"
#include "common/table/traffic_table.h"
#include "tests/support/tables.h"
#include "tests/support/temp_path.h"

namespace {

const agent_profile two_cores_agent = {
    .name = "tolleth",
    .writer_identity = "tolleth (writing)",
    .dump_identity = "tolleth (dump)",
};

void quiet(int, const char*) {}

// One agent's part: its configuration record, its table, its core.
struct one_agent {
  explicit one_agent(const std::string& dir) {
    conf = std::make_unique<config>();
    conf->writemode = "file";
    conf->filename = dir + "/traffic.log";
    conf->dumpname = dir + "/tolleth.dump";
    conf->segment.push_back({0x0000000a, 0x000000ff});  // 10.0.0.0/8
    conf->flush = 10;
    conf->fdelay = 5;
    core.offline_clock = true;  // the tests tick the clock themselves
  }
  config_ptr conf;
  record_table table;
  accounting_core core{table, conf};
};

// A record of src and dst in front of its bucket of plist, as
// register_packet puts it.
void add_record(record_table& table, uint32_t src, uint32_t dst, uint32_t bytes, time_t when) {
  ipdata* r = new (table.pool) ipdata;
  r->src = src;
  r->dst = dst;
  r->proto = 6;
  r->bytes = bytes;
  r->count = 1;
  r->set_device_name("eth0");
  r->from = r->when = when;
  unsigned i = bucket_index(src, dst);
  r->next = table.plist[i];
  table.plist[i] = r;
  ++table.plistsize;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TwoCores : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl_text = test_support::temp_template("tollmark-two-cores.XXXXXX");
    ASSERT_NE(mkdtemp(tmpl_text.data()), nullptr);
    dir = tmpl_text;
    std::filesystem::create_directory(dir + "/a");
    std::filesystem::create_directory(dir + "/b");
    marker_dir() = strdup(dir.c_str());
    sys_log_hook() = quiet;
    saved_level = debug_level();
    debug_level() = 0;
    use_agent_profile(two_cores_agent);
    proc() = real_proc_ops();
    a = std::make_unique<one_agent>(dir + "/a");
    b = std::make_unique<one_agent>(dir + "/b");
  }
  void TearDown() override {
    for (one_agent* agent : {a.get(), b.get()}) {
      if (agent == nullptr) continue;
      // A case that failed may leave a child held at work: it goes with the case.
      const child_set& children = agent->core.children;
      for (pid_t pid : {children.writer_unreaped ? children.writepid : 0, children.dump_unreaped ? children.dumppid : 0})
        if (pid > 0 && still_our_child(pid) && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
      test_support::free_tables(agent->core);
    }
    a.reset();
    b.reset();
    sys_log_hook() = nullptr;
    debug_level() = saved_level;
    free(const_cast<char*>(marker_dir()));
    marker_dir() = "/tmp";
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Reaps the core's children until its flush has none at work (bounded).
  static bool reap_until_idle(accounting_core& core) {
    for (int i = 0; i < 200 && (core.flush.writing != 0 || core.flush.dumping != 0); ++i) {
      child_finished(core, SIGCHLD);
      if (core.flush.writing != 0 || core.flush.dumping != 0) proc().wait_for_child(CHILD_WAIT_STEP_MS);
    }
    return core.flush.writing == 0 && core.flush.dumping == 0;
  }

  // Whether pid is a child of this process not reaped yet (ended or not).
  static bool still_our_child(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  }

  // Whether pid has ended and waits to be reaped, looked at without reaping
  // it (bounded).
  static bool ended_unreaped(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
      if (info.si_pid == pid) return true;
      proc().wait_for_child(CHILD_WAIT_STEP_MS);
    }
    return false;
  }

  // What a dump child held in the open of the FIFO at path writes there, to
  // its end (bounded: a child that is gone leaves what came so far).
  static std::string drain_fifo(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    bool writer_seen = false;
    for (int i = 0; i < 200; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, CHILD_WAIT_STEP_MS) <= 0) continue;
      char buf[4096];
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        writer_seen = true;
        text.append(buf, static_cast<size_t>(got));
      } else if (got == 0 && writer_seen) {
        break;  // the child closed its end
      } else if (got == 0) {
        usleep(10000);  // no writer yet: end of file until it opens
      }
    }
    close(fd);
    return text;
  }

  std::string dir;
  std::unique_ptr<one_agent> a, b;
  int saved_level = 0;
};

TEST_F(TwoCores, EachWritesItsOwnRecordsAndReapsOnlyItsOwnChildren) {
  // a's dump child writes its file whole, into the temporary first: a FIFO
  // there holds it in the open.
  ASSERT_EQ(mkfifo(dump_temporary_path(a->conf->dumpname).c_str(), 0600), 0);
  core_start(a->core);
  core_start(b->core);
  a->table.now = b->table.now = 1700000100;
  // Different traffic into each table: a has two records, b three.
  add_record(a->table, 0x0100000a, 0x01010101, 1111, 1700000000);  // 10.0.0.1
  add_record(a->table, 0x0200000a, 0x01010101, 2222, 1700000000);  // 10.0.0.2
  add_record(b->table, 0x0300000a, 0x02020202, 3333, 1700000000);  // 10.0.0.3
  add_record(b->table, 0x0400000a, 0x02020202, 4444, 1700000000);  // 10.0.0.4
  add_record(b->table, 0x0500000a, 0x02020202, 5555, 1700000000);  // 10.0.0.5
  // One recent record each, which the flush keeps and the dump child shows.
  add_record(a->table, 0x0900000a, 0x01010101, 9999, 1700000100);  // 10.0.0.9
  add_record(b->table, 0x0800000a, 0x02020202, 8888, 1700000100);  // 10.0.0.8

  write_log(a->core, 0);
  ASSERT_EQ(a->core.flush.writing, 1);
  ASSERT_EQ(a->core.flush.dumping, 1);
  EXPECT_EQ(b->core.flush.writing, 0) << "a's flush leaves b's state alone";
  EXPECT_EQ(b->core.children.writepid, 0);
  EXPECT_EQ(b->table.plistsize, 4u) << "and b's records";

  write_log(b->core, 0);
  ASSERT_EQ(b->core.flush.writing, 1);
  const pid_t a_writer = a->core.children.writepid;
  const pid_t a_dump = a->core.children.dumppid;
  const pid_t b_writer = b->core.children.writepid;
  const pid_t b_dump = b->core.children.dumppid;
  for (pid_t pid : {a_writer, a_dump, b_writer, b_dump}) ASSERT_GT(pid, 0);
  EXPECT_NE(a_writer, b_writer);

  // a's dump child is held in the open of its FIFO while b's children end:
  // a's reap, with a child of its own still at work, leaves b's alone.
  ASSERT_TRUE(ended_unreaped(a_writer));
  for (pid_t pid : {b_writer, b_dump}) ASSERT_TRUE(ended_unreaped(pid)) << "b's child " << pid << " ends";
  child_finished(a->core, SIGCHLD);
  EXPECT_EQ(a->core.flush.writing, 0) << "a reaped its writer";
  EXPECT_EQ(a->core.flush.last_writer_status, 0);
  EXPECT_EQ(a->core.flush.dumping, 1) << "a's dump child is still at work";
  EXPECT_EQ(b->core.flush.writing, 1) << "a's reap did not hear of b's writer";
  EXPECT_EQ(b->core.flush.dumping, 1);
  for (pid_t pid : {b_writer, b_dump}) EXPECT_TRUE(ended_unreaped(pid)) << "b's child " << pid << " not reaped by a";
  ASSERT_TRUE(reap_until_idle(b->core));
  EXPECT_EQ(b->core.flush.last_writer_status, 0);

  // Let a's dump child write, then a reaps it.
  const std::string dump_a = drain_fifo(dump_temporary_path(dir + "/a/tolleth.dump"));
  ASSERT_TRUE(reap_until_idle(a->core));
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no child is left unreaped";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(dump_a.find("\t10.0.0.9\t"), std::string::npos) << dump_a;
  EXPECT_EQ(dump_a.find("\t10.0.0.8\t"), std::string::npos) << dump_a;
  const std::string dump_b = read_file(dir + "/b/tolleth.dump");
  EXPECT_NE(dump_b.find("\t10.0.0.8\t"), std::string::npos) << dump_b;
  EXPECT_EQ(dump_b.find("\t10.0.0.9\t"), std::string::npos) << dump_b;

  // Each text log holds exactly its core's records.
  const std::string log_a = read_file(dir + "/a/traffic.log");
  const std::string log_b = read_file(dir + "/b/traffic.log");
  struct {
    const std::string& log;
    std::vector<const char*> own, other;
  } logs[] = {
      {log_a, {"\t10.0.0.1\t", "\t10.0.0.2\t"}, {"\t10.0.0.3\t", "\t10.0.0.4\t", "\t10.0.0.5\t", "\t10.0.0.9\t"}},
      {log_b, {"\t10.0.0.3\t", "\t10.0.0.4\t", "\t10.0.0.5\t"}, {"\t10.0.0.1\t", "\t10.0.0.2\t", "\t10.0.0.8\t"}},
  };
  for (const auto& l : logs) {
    SCOPED_TRACE(l.log);
    size_t lines = 0;
    for (char c : l.log) lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, l.own.size());
    for (const char* address : l.own) EXPECT_NE(l.log.find(address), std::string::npos) << address;
    for (const char* address : l.other) EXPECT_EQ(l.log.find(address), std::string::npos) << address;
  }
  EXPECT_NE(log_a.find("\t1111\t"), std::string::npos);
  EXPECT_NE(log_b.find("\t5555\t"), std::string::npos);
  EXPECT_EQ(a->core.flush.counts.records_handed, 2u);
  EXPECT_EQ(b->core.flush.counts.records_handed, 3u);
  EXPECT_EQ(handover_records(a->core.handover), 0u) << "a's batch was freed at its writer's end";
  EXPECT_EQ(handover_records(b->core.handover), 0u);
}

TEST_F(TwoCores, StateOfOneIsNotSeenByTheOther) {
  core_start(a->core);
  core_start(b->core);
  a->conf->err_delay = 3;
  // A failed writer of a (its log cannot be opened) starts a's error delay
  // and pauses nothing of b; b's operator pause holds b alone.
  a->conf->filename = dir + "/missing/traffic.log";
  core_start(a->core);
  a->table.now = b->table.now = 1700000100;
  add_record(a->table, 0x0100000a, 0x01010101, 1, 1700000000);
  add_record(b->table, 0x0300000a, 0x02020202, 1, 1700000000);
  b->core.flush.may_write = 0;

  write_log(a->core, 0);
  write_log(b->core, 0);
  EXPECT_EQ(b->core.children.writepid, 0) << "b is paused";
  EXPECT_EQ(b->table.plistsize, 1u);
  ASSERT_TRUE(reap_until_idle(a->core));
  EXPECT_EQ(a->core.flush.last_writer_status, 1);
  EXPECT_EQ(a->core.flush.err_delay, 3);
  EXPECT_EQ(b->core.flush.err_delay, 0);
  EXPECT_EQ(b->core.flush.counts.flushes_postponed, 1u);
  EXPECT_EQ(a->core.flush.counts.writers_failed, 1u);
  EXPECT_EQ(b->core.flush.counts.writers_failed, 0u);

  b->core.flush.may_write = 1;
  write_log(b->core, 0);
  ASSERT_GT(b->core.children.writepid, 0);
  ASSERT_TRUE(reap_until_idle(b->core));
  EXPECT_EQ(b->core.flush.last_writer_status, 0);
  EXPECT_NE(read_file(dir + "/b/traffic.log").find("\t10.0.0.3\t"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/a/traffic.log"));
}

}  // namespace
