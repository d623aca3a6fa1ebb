// The dump file as a reader takes it: written whole and read back in every
// shape "disable" gives its lines, the previous dump kept whole when a
// write fails, bad lines counted, the older dumps still read, and the rule
// that counts each of its records once beside the database.
#include "common/records/dump_file.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/db/live_records.h"
#include "common/table/record_fields.h"
#include "tests/support/temp_path.h"

namespace {

uint32_t addr(const char* text) { return inet_addr(text); }

ipnetwork net(const char* number, int bits) {
  ipnetwork n;
  n.netnumber = addr(number);
  n.netmask = bits == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - bits));
  return n;
}

ipdata record(const char* src, const char* dst, uint64_t in, uint64_t out) {
  ipdata r;
  r.src = addr(src);
  r.dst = addr(dst);
  r.proto = 17;
  r.count = 4;
  r.bytes = in;
  r.bytesout = out;
  r.set_device_name("eth0");
  r.when = 984651300;
  return r;
}

ipdata record6(const char* src, const char* dst, uint64_t in, uint64_t out) {
  ipdata r = record("0.0.0.0", "0.0.0.0", in, out);
  ipv6_address s, d;
  EXPECT_TRUE(parse_ipv6_address(src, s));
  EXPECT_TRUE(parse_ipv6_address(dst, d));
  r.ipv6 = true;
  EXPECT_TRUE(r.set_hosts6(s, d));
  r.src = ipv6_fold(r.src6());
  r.dst = ipv6_fold(r.dst6());
  return r;
}

int fields(std::initializer_list<int> numbers) {
  int bits = 0;
  for (int n : numbers) bits |= 1 << n;
  return bits;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DumpFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = test_support::temp_template("tollmark-dump.XXXXXX");
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir = t;
    dump = dir + "/tolleth.dump";
    conf.segment = {net("10.0.0.0", 8)};
    ipv6_network n6;
    ASSERT_EQ(parse_ipv6_network("2001:db8::/32", n6), ipv6_network_reading::ok);
    conf.segment6 = {n6};
    mark.agent = flush_agent_name("host", dump);
    mark.id = {1700000000000000, 7};
    mark.origin = std::string(32, 'a');
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  struct reading {
    dump_header header;
    dump_tally tally;
    std::vector<dump_record> records;
  };
  reading read_back(const std::string& text) {
    reading r;
    std::istringstream in(text);
    std::string why;
    EXPECT_TRUE(read_dump_header(in, r.header, why)) << why;
    read_dump_records(in, r.header.version, conf, [&](const dump_record& rec) { r.records.push_back(rec); },
                      r.tally);
    return r;
  }

  std::string dir, dump;
  config conf;
  flush_mark mark;
};

// Every record written is read back with what its line shows, in each shape
// of the lines, the local address first whichever end it was.
TEST_F(DumpFile, WrittenAndReadBackInEachShapeOfTheLines) {
  const ipdata out_local = record("10.0.0.5", "8.8.8.8", 900, 300);   // source local
  const ipdata in_local = record("1.1.1.1", "10.0.0.6", 1200, 40);    // destination local
  const ipdata neither = record("1.1.1.1", "9.9.9.9", 5, 6);          // no end served
  const ipdata v6 = record6("2001:db8::5", "2a00::1", 70, 80);
  const std::vector<const ipdata*> active = {&out_local, &in_local, &v6};
  const std::vector<pending_record> pending = {{&neither, mark.origin, 1}, {&in_local, mark.origin, 2}};
  struct shape {
    const char* name;
    int disabled;
  };
  const shape shapes[] = {
      {"every column", 0},
      {"no protocol", fields({FIELD_PROTO})},
      {"no ports", fields({FIELD_SRCPORT, FIELD_DSTPORT})},
      {"no source", fields({FIELD_SRC})},
      {"no destination", fields({FIELD_DST})},
      {"no counts, device, user", fields({FIELD_COUNT, FIELD_BYTESOUT, FIELD_DEVNAME, FIELD_USER})},
      {"no bytes in, no label", fields({FIELD_BYTES, FIELD_LABEL})},
      {"the two times alone", fields({2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
  };
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.name);
    conf.disabled = s.disabled;
    dump_write_result w = write_dump_file(dump, 0640, mark, active, pending, conf, [] { return time_t{984651600}; });
    ASSERT_TRUE(w.ok) << w.path << ": " << strerror(w.error);
    struct stat st;
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_NE(access(dump_temporary_path(dump).c_str(), F_OK), 0) << "no temporary left";

    reading r = read_back(read_file(dump));
    EXPECT_EQ(r.header.version, DUMP_VERSION);
    EXPECT_EQ(r.header.mark.agent, mark.agent);
    EXPECT_EQ(r.header.mark.id, mark.id);
    EXPECT_EQ(r.header.mark.origin, mark.origin);
    EXPECT_TRUE(r.tally.ended);
    EXPECT_EQ(r.tally.bad_lines, 0u) << (r.tally.problems.empty() ? "" : r.tally.problems[0]);
    EXPECT_EQ(r.tally.active, 3u);
    EXPECT_EQ(r.tally.pending, 2u);
    ASSERT_EQ(r.records.size(), 5u);

    const bool src = field_shown(s.disabled, FIELD_SRC), dst = field_shown(s.disabled, FIELD_DST);
    struct expected {
      const ipdata* record;
      const char* local;   // with both addresses shown
      const char* remote;
      bool pending;
      uint64_t seq;
    };
    const expected want[] = {{&out_local, "10.0.0.5", "8.8.8.8", false, 0},
                             {&in_local, "10.0.0.6", "1.1.1.1", false, 0},
                             {&v6, "2001:db8::5", "2a00::1", false, 0},
                             {&neither, "9.9.9.9", "1.1.1.1", true, 1},
                             {&in_local, "10.0.0.6", "1.1.1.1", true, 2}};
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const dump_record& got = r.records[i];
      const expected& e = want[i];
      EXPECT_EQ(got.pending, e.pending);
      EXPECT_EQ(got.seq, e.seq);
      EXPECT_EQ(got.when, 984651300);
      EXPECT_EQ(got.proto, field_shown(s.disabled, FIELD_PROTO) ? 17 : -1);
      EXPECT_EQ(got.bytes, field_shown(s.disabled, FIELD_BYTES) ? e.record->bytes : 0u);
      EXPECT_EQ(got.bytesout, field_shown(s.disabled, FIELD_BYTESOUT) ? e.record->bytesout : 0u);
      EXPECT_EQ(got.count, field_shown(s.disabled, FIELD_COUNT) ? 4u : 0u);
      EXPECT_EQ(got.device, field_shown(s.disabled, FIELD_DEVNAME) ? "eth0" : "");
      if (src && dst) {
        EXPECT_EQ(got.local, e.local);
        EXPECT_EQ(got.remote, e.remote);
      } else if (src || dst) {
        // One address shown: the local one when it lies in a served network.
        const std::string shown = got.local.empty() ? got.remote : got.local;
        EXPECT_FALSE(shown.empty());
        EXPECT_TRUE(got.local.empty() || got.local == e.local) << got.local;
      } else {
        EXPECT_EQ(got.local, "");
        EXPECT_EQ(got.remote, "");
      }
    }
  }
}

// A write that fails leaves the dump before it whole and no temporary.
TEST_F(DumpFile, FailedWriteLeavesThePreviousDumpWhole) {
  const ipdata a = record("10.0.0.5", "8.8.8.8", 900, 300);
  const std::vector<const ipdata*> one = {&a};
  ASSERT_TRUE(write_dump_file(dump, 0640, mark, one, {}, conf, nullptr).ok);
  const std::string before = read_file(dump);

  // The temporary's name holds a link: not followed, the open refused.
  ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), dump_temporary_path(dump).c_str()), 0);
  dump_write_result w = write_dump_file(dump, 0640, mark, one, {}, conf, nullptr);
  EXPECT_FALSE(w.ok);
  EXPECT_TRUE(w.opening);
  EXPECT_EQ(w.error, ELOOP);
  EXPECT_EQ(w.path, dump_temporary_path(dump));
  EXPECT_NE(access((dir + "/elsewhere").c_str(), F_OK), 0) << "nothing written through the link";
  EXPECT_EQ(read_file(dump), before);
  ASSERT_EQ(unlink(dump_temporary_path(dump).c_str()), 0);

  // A write cut short (the file size limit): the temporary goes, the dump stays.
  std::vector<ipdata> many(20000, a);
  std::vector<const ipdata*> all;
  for (const ipdata& r : many) all.push_back(&r);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    dump_write_result cut = write_dump_file(dump, 0640, mark, all, {}, conf, nullptr);
    _exit(!cut.ok && !cut.opening && cut.error == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(dump), before);
  EXPECT_NE(access(dump_temporary_path(dump).c_str(), F_OK), 0) << "the temporary was removed";
}

// Lines that do not parse are counted and named, the others read.
TEST_F(DumpFile, BadLinesAreCountedAndNamed) {
  const std::string good = "20010315101500\t20010315102000\t6\t10.0.0.1\t0\t8.8.8.8\t0\t1\t200\t0\teth0\tunknown\t10.0.0.0/8";
  const std::string head = "#tollmark-dump 2\thost:/d\t17\t3\t" + std::string(32, 'b') + "\n";
  struct bad {
    const char* name;
    std::string line;
    const char* why;
  };
  const bad cases[] = {
      {"too few columns", "20010315101500\t20010315102000\t6", "expected 13 columns, found 3"},
      {"not a time", "2001031510150x" + good.substr(14), "not a time"},
      {"a month 13", "20011315101500" + good.substr(14), "not a time"},
      {"protocol 300", "20010315101500\t20010315102000\t300" + good.substr(31), "not a protocol number"},
      {"not an address", "20010315101500\t20010315102000\t6\t10.0.0.x\t0\t8.8.8.8\t0\t1\t200\t0\teth0\tunknown\t",
       "not an address"},
      {"bytes too large", "20010315101500\t20010315102000\t6\t10.0.0.1\t0\t8.8.8.8\t0\t1\t99999999999999999999\t0\te\tu\t",
       "not a number"},
      {"a pending line without its place", "#pending\tx\t" + good, "without its place"},
      {"an unknown bookkeeping line", "#flush 3", "not a record line"},
      {"an end line that counts otherwise", "#end\t5\t0", "the end line counts 5 active"},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.name);
    reading r = read_back(head + good + "\n" + c.line + "\n" + good + "\n#end\t2\t0\n");
    EXPECT_EQ(r.tally.bad_lines, 1u);
    EXPECT_EQ(r.tally.active, 2u);
    EXPECT_EQ(r.records.size(), 2u);
    EXPECT_TRUE(r.tally.ended);
    ASSERT_EQ(r.tally.problems.size(), 1u);
    EXPECT_EQ(r.tally.problems[0].rfind("line 3: ", 0), 0u) << r.tally.problems[0];
    EXPECT_NE(r.tally.problems[0].find(c.why), std::string::npos) << r.tally.problems[0];
  }
  // A file cut short has no end line; a header that does not parse is refused.
  reading cut = read_back(head + good + "\n" + good.substr(0, 20));
  EXPECT_FALSE(cut.tally.ended);
  std::istringstream wrong("#tollmark-dump 3\tx\t1\t1\t\n");
  dump_header h;
  std::string why;
  EXPECT_FALSE(read_dump_header(wrong, h, why));
  EXPECT_EQ(why, "line 1: not a dump header");
  // A line past the end line is a bad one.
  reading after = read_back(head + good + "\n#end\t1\t0\n" + good + "\n");
  EXPECT_EQ(after.tally.bad_lines, 1u);
  EXPECT_EQ(after.records.size(), 1u);
}

// A dump of the older kind (record lines only) is read as active records,
// with no flush, and gives the run nothing to go above.
TEST_F(DumpFile, OlderDumpIsReadAsActiveRecords) {
  const std::string old =
      "20010315101500\t20010315102000\t6\t10.0.0.1\t0\t8.8.8.8\t0\t1\t200\t0\teth0\tunknown\t10.0.0.0/8\n"
      "20010315101500\t20010315102000\t17\t10.0.0.2\t0\t1.1.1.1\t0\t1\t300\t0\teth0\tunknown\t10.0.0.0/8\n";
  reading r = read_back(old);
  EXPECT_EQ(r.header.version, 1);
  EXPECT_FALSE(r.header.mark.id.valid());
  EXPECT_EQ(r.tally.bad_lines, 0u);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[1].local, "10.0.0.2");
  EXPECT_EQ(r.records[1].bytes, 300u);
  EXPECT_FALSE(r.records[1].pending);
  std::ofstream(dump) << old;
  EXPECT_FALSE(dump_file_flush(dump).valid());
  std::ofstream(dump_temporary_path(dump)) << "#tollmark-dump 2\th:/d\t99\t1\t\n";
  EXPECT_FALSE(dump_file_flush(dump).valid()) << "a leftover temporary is not read";
}

// The agent reads the flush of the dump it finds at its start: a FIFO or a
// link planted at the name must neither hold the start nor name a flush.
TEST_F(DumpFile, StartReadsNoFlushFromAFifoOrALink) {
  const std::string header = "#tollmark-dump 2\th:/d\t99\t1\t\n";
  const std::string target = dir + "/elsewhere";
  std::ofstream(target) << header;
  struct planted {
    const char* what;
    bool fifo;
  };
  for (const planted& p : {planted{"a FIFO", true}, planted{"a link to a dump", false}}) {
    SCOPED_TRACE(p.what);
    std::filesystem::remove(dump);
    if (p.fifo)
      ASSERT_EQ(mkfifo(dump.c_str(), 0600), 0);
    else
      std::filesystem::create_symlink(target, dump);
    // In a child, so that a start held in the open is seen and ended here.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(dump_file_flush(dump).valid() ? 1 : 0);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; ++i) {
      done = waitpid(child, &status, WNOHANG);
      if (done == 0) usleep(10000);
    }
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the read was still held after 5 s";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no flush is named";
  }
}

// Which of a dump's records the database does not hold yet, by the flush the
// dump names (F) and the agent's notes: S, the latest flush a writer began
// to commit, D, the latest it committed whole.
TEST(LiveRule, EachRecordIsCountedOnce) {
  const flush_id f{100, 5};
  struct rule_case {
    const char* name;
    flush_id dump;
    bool found;
    flush_id started, done;
    live_count want;
  };
  const rule_case cases[] = {
      {"older dump: no flush named", {}, true, {100, 9}, {100, 9}, live_count::active_and_pending},
      {"no note for the agent", f, false, {}, {}, live_count::active_and_pending},
      {"S < F: nothing of F stored", f, true, {100, 4}, {100, 4}, live_count::active_and_pending},
      {"S < F in an earlier run", f, true, {99, 50}, {99, 50}, live_count::active_and_pending},
      {"S == F, D < F: F's writer at work", f, true, {100, 5}, {100, 4}, live_count::active_and_uncommitted},
      {"S == F == D: F's records stored", f, true, {100, 5}, {100, 5}, live_count::active_only},
      {"S > F: a later flush stored records", f, true, {100, 6}, {100, 5}, live_count::stale},
      {"S > F in a later run", f, true, {101, 1}, {100, 5}, live_count::stale},
  };
  for (const rule_case& c : cases) {
    SCOPED_TRACE(c.name);
    flush_note note;
    note.found = c.found;
    note.started = c.started;
    note.done = c.done;
    EXPECT_EQ(live_rule(c.dump, note), c.want);
  }
}

// The name of an agent is one word of a line, and a key the database holds.
TEST(FlushAgentName, IsOneWordOfBoundedLength) {
  EXPECT_EQ(flush_agent_name("gw", "/var/lib/tollmark/tolleth.dump"), "gw:/var/lib/tollmark/tolleth.dump");
  EXPECT_EQ(flush_agent_name("g\tw", "/d\n"), "g?w:/d?");
  EXPECT_EQ(flush_agent_name("h", std::string(400, 'x')).size(), FLUSH_AGENT_MAX);
}

}  // namespace
