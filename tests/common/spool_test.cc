/*
 * Exercises the spool, the file in which traffic records wait when the log cannot take them, from
 * its text format up to the writer that empties it. The format tests turn records into text and
 * back in memory; the SpoolFile tests store, load, merge and lock real files in a directory of
 * their own. The WriterSpool tests run whole writers that fail, are killed or find the spool
 * locked, and then a further writer that must bring what was left to the text log once. Records
 * are told apart by origin and sequence number throughout, which is what makes taking in the same
 * record twice harmless.
 */
#include "common/writer/spool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/debug_log.h"
#include "common/base/fault_point.h"
#include "common/writer/journal.h"
#include "common/textlog/log_progress.h"
#include "common/records/spool_format.h"
#include "common/writer/writer.h"
#include "tests/support/temp_path.h"

namespace {

namespace fs = std::filesystem;

// Shared by the whole file: SetUp empties it and installs capture_log, and a test clears it again
// before a step whose messages it counts.
std::vector<std::string> logged;
void capture_log(int, const char* text) { logged.emplace_back(text); }

// The fixed values sit at edges where a narrower field would show: 65535 fills 16 bits and
// 4294967295 fills 32. No user is set, and the two times differ, so a test can find one of them by
// its value.
ipdata sample(const char* src, const char* dst, uint32_t bytes) {
  ipdata r;
  r.src = inet_addr(src);
  r.dst = inet_addr(dst);
  r.proto = 17;
  r.srcport = 53;
  r.dstport = 65535;
  r.bytes = bytes;
  r.bytesout = 4294967295u;
  r.count = 12;
  r.from = 984651000;
  r.when = 984651300;
  r.set_device_name("eth0");
  return r;
}

// The users are compared as pointers first, since no user and an empty user are different things;
// the ASSERT leaves the helper before a null pointer could be followed. Full IPv6 addresses are
// not compared here, only src and dst.
void expect_same(const ipdata& a, const ipdata& b) {
  EXPECT_EQ(a.src, b.src);
  EXPECT_EQ(a.dst, b.dst);
  EXPECT_EQ(a.proto, b.proto);
  EXPECT_EQ(a.srcport, b.srcport);
  EXPECT_EQ(a.dstport, b.dstport);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.bytesout, b.bytesout);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.from, b.from);
  EXPECT_EQ(a.when, b.when);
  EXPECT_EQ(a.device_name(), b.device_name());
  ASSERT_EQ(a.user() == nullptr, b.user() == nullptr);
  if (a.user()) {
    EXPECT_EQ(*a.user(), *b.user());
  }
}

// 32 lower-case hex digits, the shape parse_spool insists on: shorter or upper-case origins are
// refused.
const std::string ORIGIN = "0123456789abcdef0123456789abcdef";

// Four records are written as one text, read back and compared field by field, with values chosen
// to collide with the format: tabs, line feeds and backslashes inside a name, an empty user, and
// sums up to 64 bits.
TEST(SpoolFormat, EveryFieldComesBackAsItWas) {
  ipdata a = sample("10.0.0.5", "192.168.1.1", 900);
  ipdata b = sample("0.0.0.0", "255.255.255.255", 0);
  b.set_device_name("eth\t0\\x\nend 1\r");  // the separators and the end line inside a text
  b.set_user("o'neil\"; drop table user; --");
  b.from = UINT32_MAX;  // the last second a record holds
  // Together with the line above this puts both ends of the range into one record, and also a
  // first time later than the last, which the format must carry without complaint.
  b.when = 0;
  ipdata c = sample("10.0.0.6", "1.2.3.4", 1);
  c.set_device_name("");
  c.set_user("");  // an empty name is not no name
  // Sums and a count beyond 32 bits, up to the largest.
  ipdata d = sample("10.0.0.7", "1.2.3.4", 0);
  d.bytes = 4325310000u;
  d.bytesout = 18446744073709551615u;
  d.count = 4294967296u;
  // The entries hold pointers to a, b, c and d, so those must live until the last comparison. The
  // sequence numbers include 0 and the largest 64-bit value.
  std::vector<pending_record> in = {
      {&a, ORIGIN, 1}, {&b, ORIGIN, 18446744073709551615u}, {&c, ORIGIN, 0}, {&d, ORIGIN, 2}};

  std::istringstream text(format_spool(in));
  std::vector<spooled_record> out;
  std::string error;
  ASSERT_TRUE(parse_spool(text, out, error)) << error;
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].origin, in[i].origin);
    EXPECT_EQ(out[i].seq, in[i].seq);
    expect_same(out[i].record, *in[i].record);
  }
}

// A spool of another agent may hold any second a 64-bit clock gave; a
// record holds the seconds from 1970 to 2106, and a time outside them as
// the nearest end, so that the record's traffic is written all the same.
TEST(SpoolFormat, TimesPastWhatARecordHoldsAreHeldAtTheEnds) {
  ipdata a = sample("10.0.0.5", "192.168.1.1", 900);
  std::string text = format_spool({{&a, ORIGIN, 7}});
  // The text is edited rather than the record, as a record cannot hold such times. -5 must come
  // back as 0 and 253402300800, which needs more than 32 bits, as UINT32_MAX.
  for (const auto& [held, written] : {std::pair{std::to_string(a.from), std::string("-5")},
                                      std::pair{std::to_string(a.when), std::string("253402300800")}}) {
    // Searching with the tabs on both sides matches a whole column and not digits within a longer
    // number; at + 1 then skips the leading tab, so both separators stay.
    const size_t at = text.find("\t" + held + "\t");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at + 1, held.size(), written);
  }
  std::istringstream stream(text);
  std::vector<spooled_record> out;
  std::string error;
  ASSERT_TRUE(parse_spool(stream, out, error)) << error;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].record.from, 0u);
  EXPECT_EQ(out[0].record.when, UINT32_MAX);
  EXPECT_EQ(out[0].record.bytes, a.bytes);
}

// Starts from one good spool and spoils it in one place per case, so that a refusal can be put
// down to that place. The helpers below build the variants.
TEST(SpoolFormat, IncompleteOrForeignTextIsRefused) {
  ipdata a = sample("10.0.0.5", "192.168.1.1", 900);
  const std::string good = format_spool({{&a, ORIGIN, 7}});
  // The record line alone, with its LF: from behind the first LF up to the start of "end ". The
  // cases put it between a version line and an end line of their own.
  const std::string item = good.substr(good.find('\n') + 1, good.rfind("end ") - good.find('\n') - 1);
  // Adds the LF itself, so it takes a line without one, and always announces one record.
  auto with_item = [&](const std::string& line) { return "tollmark-spool 2\n" + line + "\nend 1\n"; };
  // Swaps only the version line. 4294967296 is a valid sum or count in version 2 but one too large
  // for the 32 bits of version 1, so the version alone decides these cases.
  auto in_version_1 = [](const std::string& text) { return "tollmark-spool 1" + text.substr(text.find('\n')); };
  // Rebuilds the record line with one column exchanged. Columns count from 0: origin, seq, the two
  // addresses, protocol, the two ports, bytes, bytesout, count, two times, the has_user flag,
  // device, user.
  auto replace_column = [&](int column, const std::string& value) {
    std::vector<std::string> cols(1);
    // The user column is last and empty here, so the line ends in a tab. The loop opens a new
    // column at that tab and so keeps it; the last character of item, the LF, is left out.
    for (char c : item.substr(0, item.size() - 1)) {  // keeps the empty user column
      if (c == '\t')
        cols.emplace_back();
      else
        cols.back().push_back(c);
    }
    EXPECT_EQ(cols.size(), 15u);
    cols.at(static_cast<size_t>(column)) = value;
    std::string line;
    for (size_t i = 0; i < cols.size(); ++i) line += (i ? "\t" : "") + cols[i];
    return with_item(line);
  };
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"other version", "tollmark-spool 3\n" + item + "end 1\n"},
      {"version line with a blank", "tollmark-spool 2 \n" + item + "end 1\n"},
      {"no end line", good.substr(0, good.rfind("end "))},
      {"cut inside the end line", good.substr(0, good.size() - 2)},
      {"end line without LF", good.substr(0, good.size() - 1)},
      {"count too small", "tollmark-spool 2\n" + item + "end 0\n"},
      {"count too large", "tollmark-spool 2\n" + item + "end 2\n"},
      {"text after the end", good + "x"},
      {"cut inside a record", "tollmark-spool 2\n" + item.substr(0, 20)},
      {"column missing", with_item(item.substr(0, item.rfind('\t')))},
      {"column too many", with_item(item.substr(0, item.size() - 1) + "\tmore")},
      {"short origin", replace_column(0, "0123")},
      {"upper-case origin", replace_column(0, "0123456789ABCDEF0123456789ABCDEF")},
      {"negative seq", replace_column(1, "-1")},
      {"bad address", replace_column(2, "10.0.0.256")},
      {"address with spaces", replace_column(3, " 1.2.3.4")},
      {"protocol above 255", replace_column(4, "256")},
      {"port above 65535", replace_column(5, "65536")},
      {"bytes above 64 bits", replace_column(7, "18446744073709551616")},
      {"count above 64 bits", replace_column(9, "99999999999999999999")},
      {"version 1: bytes above 32 bits", in_version_1(replace_column(7, "4294967296"))},
      {"version 1: bytesout above 32 bits", in_version_1(replace_column(8, "4294967296"))},
      {"version 1: count above 32 bits", in_version_1(replace_column(9, "4294967296"))},
      {"count not a number", replace_column(9, "12x")},
      {"has_user 2", replace_column(12, "2")},
      {"bad escape", replace_column(13, "eth\\q")},
      {"escape at the end", replace_column(14, "x\\")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::istringstream in(k.text);
    std::vector<spooled_record> out;
    std::string error;
    EXPECT_FALSE(parse_spool(in, out, error));
    // Even the empty text must be refused with a line number, so that the log can say where a
    // spool is damaged.
    EXPECT_TRUE(error.starts_with("line ")) << error;
  }
}

// Two origins made in a row must differ, because records of two writers are told apart by origin
// when their sequence numbers are the same.
TEST(SpoolFormat, OriginsAreFreshHex) {
  std::string a = new_origin(), b = new_origin();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// Gives a test a fresh directory, the spool path inside it and a captured log. Subclasses that
// override SetUp or TearDown must call these, as dir, spool and the log hook are set and undone
// here.
class SpoolFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir_template_text = test_support::temp_template("spool_test.XXXXXX");
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer and
    // not a c_str().
    char* dir_template = dir_template_text.data();
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir = dir_template;
    spool = spool_path(dir + "/dump");
    logged.clear();
    sys_log_hook() = capture_log;
  }
  void TearDown() override {
    // Taken out so that messages logged outside these tests do not end up in logged.
    sys_log_hook() = nullptr;
    fs::remove_all(dir);
  }

  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The mode defaults to 0600 because spool_load refuses a file that others may read or the group
  // may write.
  void put(const std::string& path, const std::string& text, mode_t mode = 0600) {
    { std::ofstream(path, std::ios::binary) << text; }
    // Set explicitly, since the mode of a newly created file depends on the umask.
    chmod(path.c_str(), mode);
  }

  std::string dir, spool;
};

// Follows a spool through its life: stored, loaded, made ready to be stored again, and removed
// once nothing waits.
TEST_F(SpoolFile, StoreThenLoadAndRemoveWhenEmpty) {
  EXPECT_EQ(spool, dir + "/dump.spool");
  ipdata a = sample("10.0.0.5", "192.168.1.1", 900), b = sample("10.0.0.6", "192.168.1.1", 1);
  ASSERT_TRUE(spool_store(spool, {{&a, ORIGIN, 1}, {&b, ORIGIN, 2}}));
  struct stat st {};
  ASSERT_EQ(stat(spool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file used while storing must be gone once the spool is in place.
  EXPECT_FALSE(fs::exists(spool + ".tmp"));

  std::vector<spooled_record> loaded;
  ASSERT_TRUE(spool_load(spool, loaded));
  ASSERT_EQ(loaded.size(), 2u);
  expect_same(loaded[1].record, b);
  std::vector<pending_record> again = pending_from(loaded);
  // Origin and seq survive loading and the way back, so a record keeps its identity however often
  // it is spooled again.
  EXPECT_EQ(again[1].origin, ORIGIN);
  EXPECT_EQ(again[1].seq, 2u);

  // Storing an empty list deletes the file instead of leaving a spool without records.
  ASSERT_TRUE(spool_store(spool, {}));
  EXPECT_FALSE(fs::exists(spool));
  // loaded still holds the two records from above, so finding it empty afterwards also shows that
  // loading clears what was there.
  ASSERT_TRUE(spool_load(spool, loaded));  // none is no error
  EXPECT_TRUE(loaded.empty());
  EXPECT_TRUE(logged.empty());
}

// A spool that an agent of 32-bit sums left behind.
const std::string VERSION_1_FIXTURE = std::string(TOLLMARK_FIXTURES) + "/spool/version1.spool";

// A version 1 file must load without a message and with the same meaning, up to the largest 32-bit
// sum and count and a device name with a tab in it.
TEST_F(SpoolFile, VersionOneSpoolOfAnOlderAgentLoads) {
  const std::string older = contents(VERSION_1_FIXTURE);
  ASSERT_TRUE(older.starts_with("tollmark-spool 1\n"));
  put(spool, older);
  std::vector<spooled_record> loaded;
  ASSERT_TRUE(spool_load(spool, loaded));
  EXPECT_TRUE(logged.empty());
  ASSERT_EQ(loaded.size(), 2u);
  const ipdata& a = loaded[0].record;
  EXPECT_EQ(loaded[0].seq, 1u);
  EXPECT_EQ(a.src, inet_addr("10.0.0.5"));
  EXPECT_EQ(a.dst, inet_addr("192.168.1.1"));
  EXPECT_EQ(a.proto, 6);
  EXPECT_EQ(a.srcport, 1025);
  EXPECT_EQ(a.dstport, 80);
  EXPECT_EQ(a.bytes, 900u);
  EXPECT_EQ(a.bytesout, 300u);
  EXPECT_EQ(a.count, 4u);
  EXPECT_EQ(a.from, 984651000);
  EXPECT_EQ(a.when, 984651300);
  EXPECT_EQ(a.device_name(), "eth0");
  EXPECT_EQ(a.user(), nullptr);
  const ipdata& b = loaded[1].record;
  EXPECT_EQ(b.bytes, 4294967295u);
  EXPECT_EQ(b.count, 4294967295u);
  EXPECT_EQ(b.device_name(), "eth\t1");
  ASSERT_NE(b.user(), nullptr);
  EXPECT_EQ(*b.user(), "o'neil");

  // Written again, it is the same spool in version 2.
  ASSERT_TRUE(spool_store(spool, pending_from(loaded)));
  // From the first LF on the text must be the same byte for byte: the versions write these records
  // alike and differ in the version line.
  EXPECT_EQ(contents(spool), "tollmark-spool 2" + older.substr(older.find('\n')));
}

// A half-written temporary lies beside the spool when the next store begins. Storing must neither
// stumble over it nor take anything from it, and it replaces the spool rather than adding to it:
// only seq 9 is left.
TEST_F(SpoolFile, LeftoverTemporaryOfAKilledWriterIsHarmless) {
  ipdata a = sample("10.0.0.5", "192.168.1.1", 900);
  ASSERT_TRUE(spool_store(spool, {{&a, ORIGIN, 1}}));
  put(spool + ".tmp", "tollmark-spool 1\nhalf a rec");
  ipdata b = sample("10.0.0.6", "192.168.1.1", 5);
  ASSERT_TRUE(spool_store(spool, {{&b, ORIGIN, 9}}));
  std::vector<spooled_record> loaded;
  ASSERT_TRUE(spool_load(spool, loaded));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].seq, 9u);
}

// Damage is no failure of loading: spool_load returns true with no records, so the writer can go
// on, and the file is renamed with its bytes unchanged instead of being deleted.
TEST_F(SpoolFile, DamagedSpoolIsMovedAsideAndKept) {
  const std::string damaged = "tollmark-spool 1\n" + ORIGIN + "\t1\t10.0.0.5\n";
  put(spool, damaged);
  std::vector<spooled_record> loaded;
  ASSERT_TRUE(spool_load(spool, loaded));
  EXPECT_TRUE(loaded.empty());
  EXPECT_FALSE(fs::exists(spool));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("dump.spool.bad.")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(contents(aside[0]), damaged);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("is damaged (line 2: too few columns), moved to " + aside[0].string()), std::string::npos)
      << logged[0];
}

// The planted text is a valid spool, so only the mode or the link can be why nothing is loaded.
// Refusal still returns true, with one message.
TEST_F(SpoolFile, ForeignOrLinkedSpoolIsNotRead) {
  ipdata a = sample("10.0.0.5", "192.168.1.1", 900);
  const std::string planted = format_spool({{&a, ORIGIN, 1}});
  struct {
    const char* name;
    bool link;
    mode_t mode;
    const char* message;
  } cases[] = {
      {"readable by others", false, 0644, "is not a private file of ours, not read"},
      {"writable by the group", false, 0620, "is not a private file of ours, not read"},
      {"symbolic link", true, 0600, "is a symbolic link, not read"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    logged.clear();
    // Removes a link itself and not what it points to.
    fs::remove(spool);
    std::string target = dir + "/elsewhere";
    put(k.link ? target : spool, planted, k.mode);
    if (k.link) fs::create_symlink(target, spool);
    std::vector<spooled_record> loaded;
    ASSERT_TRUE(spool_load(spool, loaded));
    EXPECT_TRUE(loaded.empty());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(k.message), std::string::npos) << logged[0];
    if (k.link) {
      // Storing replaces the link itself and leaves its target alone.
      ipdata b = sample("10.0.0.6", "192.168.1.1", 5);
      ASSERT_TRUE(spool_store(spool, {{&b, ORIGIN, 2}}));
      EXPECT_FALSE(fs::is_symlink(spool));
      EXPECT_EQ(contents(target), planted);
    }
  }
}

// Two records are the same only if both origin and seq agree: (ORIGIN, 2) is in both lists and is
// kept once, while seq 1 under another origin is a record of its own. New records go behind those
// already there, in their order.
TEST(SpoolMerge, SameOriginAndSeqIsOneRecord) {
  auto item = [](const std::string& origin, uint64_t seq) {
    spooled_record r;
    r.origin = origin;
    r.seq = seq;
    return r;
  };
  const std::string other(32, 'e');
  std::vector<spooled_record> into;
  into.push_back(item(ORIGIN, 1));
  into.push_back(item(ORIGIN, 2));
  std::vector<spooled_record> more;
  more.push_back(item(ORIGIN, 2));
  more.push_back(item(other, 1));
  more.push_back(item(ORIGIN, 3));
  spool_merge(into, std::move(more));
  std::vector<std::string> names;
  // The first character of the origin and the seq make a short name: "01" is ORIGIN with seq 1,
  // "e1" the other origin with seq 1.
  for (const spooled_record& r : into) names.push_back(r.origin.substr(0, 1) + std::to_string(r.seq));
  EXPECT_EQ(names, (std::vector<std::string>{"01", "02", "e1", "03"}));
}

// The lock shuts out a second holder even within one process, which later tests rely on to play a
// busy writer. Its second argument bounds the wait in milliseconds; when it runs out the result is
// null and one message is logged.
TEST_F(SpoolFile, LockIsExclusiveAndWaitIsBounded) {
  auto first = spool_lock::acquire(spool, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(spool_lock::acquire(spool, 60), nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("cannot lock spool " + spool + ".lock"), std::string::npos) << logged[0];
  // Destroying the lock object is what releases the lock.
  first.reset();
  EXPECT_NE(spool_lock::acquire(spool, 0), nullptr);
}

}  // namespace

// The writer in text-log mode: what the log file cannot take waits in the
// spool and reaches the log, once, with the next writer.

namespace {

// A fixed clock of 10:20:00 UTC on 15 March 2001, five minutes after the last time in sample(). It
// gives the second time in a log line, which would otherwise change with each run.
time_t at_1020() { return 984651600; }

// Chains the records into the bucket heads the writer walks. Each goes to the front of its bucket,
// so within one bucket the later record comes first. The links point into the caller's vector,
// which must neither grow nor go away while the table is used.
struct records_table {
  explicit records_table(std::vector<ipdata>& records) {
    for (ipdata& r : records) {
      unsigned b = bucket_index(r.src, r.dst);
      r.next = heads[b];
      heads[b] = &r;
    }
  }
  traffic_table heads = {};
};

// Adds a configuration for a text log to the directory of SpoolFile. The dump name is set so that
// the writer's spool is the very file the base class calls spool.
class WriterSpool : public SpoolFile {
 protected:
  void SetUp() override {
    // Must come first: the paths below are built from dir.
    SpoolFile::SetUp();
    // The log holds times as text, and the expected lines are written for UTC whatever zone the
    // machine is in.
    setenv("TZ", "UTC", 1);
    tzset();
    configuration = std::make_unique<config>();
    configuration->writemode = "file";
    configuration->filename = dir + "/log";
    configuration->dumpname = dir + "/dump";
    ipnetwork local;
    local.netnumber = inet_addr("10.0.0.0");
    local.netmask = inet_addr("255.255.255.0");
    configuration->segment = {local};
    // A set bit leaves a column out. 0x1FFC sets bits 2 to 12, and clearing 3, 5 and 10 again
    // keeps just the columns that line() expects after the two times.
    configuration->disabled = 0x1FFC & ~(1 << 3) & ~(1 << 10) & ~(1 << 5);  // source, destination, device
  }
  void TearDown() override {
    configuration.reset();
    SpoolFile::TearDown();
  }
  // Runs one whole writer over the records. With an empty vector it handles only what earlier
  // writers left behind, which is how the tests play the next writer.
  store_result store(std::vector<ipdata>& records) {
    records_table table(records);
    store_options options;
    options.clock = at_1020;
    return store_records(table.heads, static_cast<uint32_t>(records.size()), *configuration, options);
  }
  // The lines of a text in sorted order (the order of buckets is not the
  // point where it is used).
  static std::string sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A last line without its LF gains one here, so this cannot show a line cut short; a test that
    // cares must look at the raw text too.
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l;
    return out;
  }
  // The log line for a sample() record: 984651300 is 10:15:00, and 10:20:00 comes from at_1020.
  static std::string line(const char* src, const char* dst, const char* dev = "eth0") {
    return std::string("20010315101500\t20010315102000\t") + src + "\t" + dst + "\t" + dev + "\n";
  }
  config_ptr configuration;  // the record the writer follows
};

// The log's directory is missing, so nothing can be written and the record waits in the spool; the
// next writer finds a usable path and writes the waiting record ahead of its own.
TEST_F(WriterSpool, UnopenableLogSpoolsAndTheNextWriterWritesSpoolFirst) {
  std::vector<ipdata> first = {sample("10.0.0.5", "192.168.1.1", 900)};
  first[0].set_device_name("x'); drop table user; --");
  configuration->filename = dir + "/missing/log";
  store_result r = store(first);
  EXPECT_EQ(r.status, store_status::file_open_failed);
  // The exit status tells of the failure although no record was lost.
  EXPECT_EQ(store_exit_status(r), 1);
  EXPECT_EQ(r.spooled, 1u);
  // Cleared so that the one message counted below is that of log_store_failure, which must still
  // know the system's reason for the failed open.
  logged.clear();
  log_store_failure(r, *configuration);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "error opening file " + dir + "/missing/log: No such file or directory\n");

  configuration->filename = dir + "/log";
  std::vector<ipdata> second = {sample("10.0.0.6", "192.168.1.2", 1)};
  r = store(second);
  EXPECT_EQ(r.status, store_status::ok);
  // The count covers the record from the spool as well as the new one.
  EXPECT_EQ(r.stored, 2u);
  EXPECT_EQ(contents(dir + "/log"), line("10.0.0.5", "192.168.1.1", "x'); drop table user; --") +
                                        line("10.0.0.6", "192.168.1.2"));
  EXPECT_FALSE(fs::exists(spool));
}

TEST_F(WriterSpool, WriteFailingMidwayKeepsWholeLinesAndSpoolsTheRest) {
  std::vector<ipdata> records = {sample("10.0.0.1", "192.168.1.1", 1), sample("10.0.0.2", "192.168.1.1", 2),
                                 sample("10.0.0.3", "192.168.1.1", 3)};
  const std::string one_line = line("10.0.0.3", "192.168.1.1");
  // The file size limit leaves the log room for one line and a bit; the
  // spool, a new file, fits under it.
  constexpr size_t limit_bytes = 4096;
  // A log line here is 56 bytes, so the old text is 4096 - 56 - 10 = 4030 bytes. The first line
  // ends at 4086, and the second has room for only 10 of its bytes.
  const std::string older(limit_bytes - one_line.size() - 10, 'o');
  put(dir + "/log", older);
  // The limit holds for a whole process and cannot be raised again by an ordinary user, so the
  // writer runs in a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sys_log_hook() = [](int, const char*) {};
    // By default this signal would kill the child at the limit; when it is ignored, write reports
    // an error the writer can deal with.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = limit_bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit skips the destructors and exit handlers, so the child does not tear down the directory
    // the parent still needs.
    _exit(store_exit_status(store(records)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string log = contents(dir + "/log");
  // 4030 + 56 = 4086: the 10 bytes of the second line that did fit must have been cut off again.
  EXPECT_EQ(log.size(), older.size() + one_line.size());
  std::vector<spooled_record> left;
  ASSERT_TRUE(spool_load(spool, left));
  EXPECT_EQ(left.size(), 2u);

  std::vector<ipdata> none;
  ASSERT_EQ(store(none).status, store_status::ok);
  log = contents(dir + "/log");
  for (const char* src : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    SCOPED_TRACE(src);
    std::string l = line(src, "192.168.1.1");
    size_t at = log.find(l);
    ASSERT_NE(at, std::string::npos);
    // A second search from behind the first match shows that the line is there once only.
    EXPECT_EQ(log.find(l, at + 1), std::string::npos);
  }
  EXPECT_EQ(log.size(), older.size() + 3 * one_line.size());
}

// Case does not matter and an empty writemode means the text log as well, but the whole word must
// match: "files" does not.
TEST_F(WriterSpool, TextLogForAnyCaseOfFileAndForNoWritemode) {
  struct {
    const char* mode;
    bool text_log;
  } cases[] = {{"file", true}, {"FILE", true}, {"File", true}, {"", true}, {"mysql", false}, {"files", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    config c;
    c.writemode = k.mode;
    EXPECT_EQ(writes_text_log(c), k.text_log);
  }
}

// Goes all the way from the old format to the log; the tab in the second device name comes out as
// a tab.
TEST_F(WriterSpool, VersionOneSpoolReachesTheTextLog) {
  put(spool, contents(VERSION_1_FIXTURE));
  std::vector<ipdata> none;
  ASSERT_EQ(store(none).status, store_status::ok);
  EXPECT_EQ(contents(dir + "/log"), line("10.0.0.5", "192.168.1.1") + line("10.0.0.6", "192.168.1.1", "eth\t1"));
  EXPECT_FALSE(fs::exists(spool));
}

// spool_records returns the number of records lost, so 0 means all were kept. The second stop must
// add to the spool of the first and not replace it.
TEST_F(WriterSpool, StopThatCannotWriteSpoolsForTheNextRun) {
  std::vector<ipdata> first = {sample("10.0.0.1", "192.168.1.1", 1)};
  std::vector<ipdata> second = {sample("10.0.0.2", "192.168.1.1", 2)};
  {
    records_table table(first);
    EXPECT_EQ(spool_records(table.heads, 1, *configuration), 0u);
  }
  {
    records_table table(second);
    EXPECT_EQ(spool_records(table.heads, 1, *configuration), 0u);  // added to what waits
  }
  std::vector<ipdata> none;
  ASSERT_EQ(store(none).status, store_status::ok);
  EXPECT_EQ(contents(dir + "/log"), line("10.0.0.1", "192.168.1.1") + line("10.0.0.2", "192.168.1.1"));
  EXPECT_FALSE(fs::exists(spool));
}

// The stop cannot wait for the writer for long, so it puts its records into a file of its own
// beside the spool. The next writer takes that in after the spool and removes it.
TEST_F(WriterSpool, StopWhileAWriterHoldsTheSpoolLeavesASideSpool) {
  std::vector<ipdata> waiting = {sample("10.0.0.1", "192.168.1.1", 1)};
  std::vector<ipdata> at_stop = {sample("10.0.0.2", "192.168.1.1", 2)};
  {
    records_table table(waiting);
    ASSERT_EQ(spool_records(table.heads, 1, *configuration), 0u);
  }
  {
    auto writer_at_work = spool_lock::acquire(spool, 0);
    ASSERT_NE(writer_at_work, nullptr);
    records_table table(at_stop);
    // The last argument is the longest wait for the lock, in milliseconds. The lock is held for
    // the whole block, so the wait runs out and the side spool is used.
    EXPECT_EQ(spool_records(table.heads, 1, *configuration, 50), 0u);
  }
  std::vector<std::string> sides = spool_side_files(spool);
  ASSERT_EQ(sides.size(), 1u);
  EXPECT_TRUE(sides[0].starts_with(spool + "."));

  std::vector<ipdata> none;
  ASSERT_EQ(store(none).status, store_status::ok);
  EXPECT_EQ(contents(dir + "/log"), line("10.0.0.1", "192.168.1.1") + line("10.0.0.2", "192.168.1.1"));
  EXPECT_FALSE(fs::exists(spool));
  EXPECT_TRUE(spool_side_files(spool).empty());
}

TEST_F(WriterSpool, RecordInSpoolAndSideSpoolIsWrittenOnce) {
  // A writer killed between replacing the spool and removing a side spool
  // leaves records in both.
  ipdata a = sample("10.0.0.1", "192.168.1.1", 1), b = sample("10.0.0.2", "192.168.1.1", 2);
  ASSERT_TRUE(spool_store(spool, {{&a, ORIGIN, 1}}));
  // Record a has the same origin and seq in both files, so merging drops the second copy; b is
  // only in the side spool and must still reach the log.
  ASSERT_TRUE(spool_store(spool_side_path(spool, new_origin()), {{&a, ORIGIN, 1}, {&b, ORIGIN, 2}}));
  std::vector<ipdata> none;
  ASSERT_EQ(store(none).status, store_status::ok);
  EXPECT_EQ(contents(dir + "/log"), line("10.0.0.1", "192.168.1.1") + line("10.0.0.2", "192.168.1.1"));
  EXPECT_TRUE(spool_side_files(spool).empty());
}

// A writer may die anywhere: the next writer stores what it left, and the
// text log gets every line once and no line cut short.
TEST_F(WriterSpool, WriterKilledAnywhereLosesNothingAndWritesNoLineTwice) {
  if (!fault_points_built) GTEST_SKIP() << "a build without the fault points (TOLLMARK_FAULT_POINTS=OFF)";
  const std::string faults = dir + "/faults";
  ASSERT_EQ(mkdir(faults.c_str(), 0700), 0);
  for (const char* point : {"writer-journaled", "writer-cut-line", "writer-stored", "writer-spooled", "writer-done"}) {
    SCOPED_TRACE(point);
    // Clears what the round before left, the progress note included, since a note of records
    // already written would affect this round.
    for (const std::string& f : {dir + "/log", spool, log_progress_path(dir + "/log")}) fs::remove(f);
    // One record waits in the spool from before, three come with the batch.
    ipdata waiting = sample("10.0.0.9", "192.168.1.9", 9);
    ASSERT_TRUE(spool_store(spool, {{&waiting, ORIGIN, 1}}));
    std::vector<ipdata> batch = {sample("10.0.0.1", "192.168.1.1", 1), sample("10.0.0.2", "192.168.1.2", 2),
                                 sample("10.0.0.3", "192.168.1.3", 3)};
    // An empty file with the name of the point arms it. Only the child gets the directory through
    // its environment, so the parent's own writer runs undisturbed.
    put(faults + "/" + point, "");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      sys_log_hook() = [](int, const char*) {};
      setenv("TOLLMARK_FAULT_DIR", faults.c_str(), 1);
      _exit(store_exit_status(store(batch)));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Ending by SIGKILL proves that the point was reached and that no cleanup ran. The file that
    // armed it is gone by then, so a point fires once.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(fs::exists(faults + "/" + point));

    std::vector<ipdata> next = {sample("10.0.0.4", "192.168.1.4", 4)};
    store_result r = store(next);
    EXPECT_EQ(r.status, store_status::ok);
    EXPECT_EQ(r.lost, 0u);
    std::string log = contents(dir + "/log");
    std::string want;
    // Listed in the order sorting gives: 1 to 3 are the dead writer's batch, 4 is the next
    // writer's record and 9 the one that waited. Comparing the whole text rules out missing,
    // doubled and partial lines at once.
    for (const char* host : {"1", "2", "3", "4", "9"})
      want += line((std::string("10.0.0.") + host).c_str(), (std::string("192.168.1.") + host).c_str());
    EXPECT_EQ(sorted_lines(log), want) << log;
    // Checked on the raw log, because sorted_lines would hide a missing LF.
    EXPECT_TRUE(log.ends_with("\n"));
    EXPECT_FALSE(fs::exists(spool));
    EXPECT_TRUE(spool_side_files(spool).empty()) << "the dead writer's journal was taken in and removed";
    // Only a writer killed between rewriting the spool and forgetting what
    // it took from there leaves a note of those records behind.
    log_progress progress;
    ASSERT_TRUE(log_progress_load(log_progress_path(dir + "/log"), progress));
    // The note must no longer say that a write is under way, or a later writer would take the log
    // for one left in the middle.
    EXPECT_FALSE(progress.writing);
    if (std::string(point) != "writer-spooled") {
      EXPECT_TRUE(progress.done.empty());
    }
  }
}

// Neither the log nor the spool can be had. The batch is already in the writer's journal, a side
// file, so it counts as spooled and not as lost.
TEST_F(WriterSpool, BusySpoolLockLeavesTheRestInTheJournalNotLost) {
  configuration->filename = dir + "/missing/log";  // the text log cannot be opened either
  std::vector<ipdata> batch = {sample("10.0.0.1", "192.168.1.1", 1), sample("10.0.0.2", "192.168.1.2", 2)};
  store_result r;
  {
    auto other_writer = spool_lock::acquire(spool, 0);
    ASSERT_NE(other_writer, nullptr);
    records_table table(batch);
    store_options options;
    options.clock = at_1020;
    // Keeps the test short: the lock is not let go before the writer gives up.
    options.lock_wait_ms = 50;
    r = store_records(table.heads, 2, *configuration, options);
  }
  EXPECT_EQ(r.status, store_status::file_open_failed);
  EXPECT_EQ(r.lost, 0u);
  EXPECT_EQ(r.spooled, 2u);
  std::vector<std::string> sides = spool_side_files(spool);
  ASSERT_EQ(sides.size(), 1u) << "the writer's journal";
  std::vector<spooled_record> kept;
  // The journal has the form of a spool, so spool_load reads it and the next writer can take it
  // in.
  ASSERT_TRUE(spool_load(sides[0], kept));
  EXPECT_EQ(kept.size(), 2u);

  configuration->filename = dir + "/log";
  std::vector<ipdata> none;
  ASSERT_EQ(store(none).status, store_status::ok);
  EXPECT_EQ(sorted_lines(contents(dir + "/log")), line("10.0.0.1", "192.168.1.1") + line("10.0.0.2", "192.168.1.2"));
  EXPECT_TRUE(spool_side_files(spool).empty());
}

// A journal belongs to its writer for as long as its lock is held. Others must leave it alone, or
// its records could be written twice; once the lock is gone, they are taken in like any side
// spool.
TEST_F(WriterSpool, JournalOfAWriterAtWorkIsLeftToIt) {
  ipdata a = sample("10.0.0.1", "192.168.1.1", 1);
  auto at_work = writer_journal::create(spool, ORIGIN);
  ASSERT_NE(at_work, nullptr);
  // A journal counts as unfinished until commit has put its records in.
  EXPECT_TRUE(at_work->unfinished());
  ASSERT_TRUE(at_work->commit({{&a, ORIGIN, 1}}));
  EXPECT_FALSE(at_work->unfinished());
  EXPECT_EQ(held_side_spool::take(at_work->path()), nullptr) << "its lock is held";

  std::vector<ipdata> none;
  ASSERT_EQ(store(none).status, store_status::ok);
  // contents() gives an empty text for a missing file as well, so this holds whether or not the
  // writer created the log.
  EXPECT_EQ(contents(dir + "/log"), "");
  EXPECT_TRUE(fs::exists(at_work->path()));

  at_work.reset();  // the writer is gone, its lock with it
  ASSERT_EQ(store(none).status, store_status::ok);
  EXPECT_EQ(contents(dir + "/log"), line("10.0.0.1", "192.168.1.1"));
  EXPECT_TRUE(spool_side_files(spool).empty());
}

// With the dump directory missing too, neither spool nor side file can be made, and the records
// have nowhere to go. The number lost must show in the result and in the log.
TEST_F(WriterSpool, SpoolThatCannotBeWrittenCountsTheLoss) {
  configuration->filename = dir + "/missing/log";
  configuration->dumpname = dir + "/missing/dump";
  std::vector<ipdata> records = {sample("10.0.0.1", "192.168.1.1", 1), sample("10.0.0.2", "192.168.1.1", 2)};
  store_result r = store(records);
  EXPECT_EQ(r.status, store_status::file_open_failed);
  EXPECT_EQ(r.lost, 2u);
  EXPECT_EQ(r.spooled, 0u);
  // Other messages may be logged around it, so the expected one is looked for anywhere in the
  // list.
  bool counted = false;
  for (const std::string& l : logged)
    counted |= l == "cannot write spool " + dir + "/missing/dump.spool, 2 records lost\n";
  EXPECT_TRUE(counted);

  // A stop in the same plight counts its loss too.
  logged.clear();
  // Links the records anew; the table store() built for them is gone by now.
  records_table table(records);
  EXPECT_EQ(spool_records(table.heads, 2, *configuration, 0), 2u);
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(logged.back().ends_with(": No such file or directory, 2 records lost\n")) << logged.back();
}

}  // namespace

namespace {

// Builds on an IPv4 sample and then sets the family, the full addresses and, in src and dst, their
// folded 32-bit forms, as the code under test expects them to agree. The checks are EXPECT because
// ASSERT cannot leave a function that returns a value.
ipdata sample6(const char* src, const char* dst) {
  ipdata r = sample("0.0.0.0", "0.0.0.0", 700);
  ipv6_address s, d;
  EXPECT_TRUE(parse_ipv6_address(src, s));
  EXPECT_TRUE(parse_ipv6_address(dst, d));
  r.ipv6 = true;
  EXPECT_TRUE(r.set_hosts6(s, d));
  r.src = ipv6_fold(s);
  r.dst = ipv6_fold(d);
  return r;
}

// IPv6 records go through the spool with their full addresses beside IPv4
// ones; a line that mixes the families, or IPv6 text that is no address,
// is refused.
TEST(SpoolFormat, Ipv6RecordsComeBackAsTheyWere) {
  ipdata a = sample6("2001:db8:1::5", "2001:4860::8888");
  // All bits set and an address with an IPv4 part inside are two extremes of the written form.
  ipdata b = sample6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::ffff:255.255.255.255");
  b.set_device_name(std::string(300, 'x'));
  // 300 tabs must all be escaped, or the line would fall into far too many columns.
  b.set_user(std::string(300, '\t'));
  ipdata c = sample("10.0.0.5", "192.168.1.1", 900);
  std::vector<pending_record> in = {{&a, ORIGIN, 1}, {&b, ORIGIN, 2}, {&c, ORIGIN, 3}};
  const std::string text = format_spool(in);
  // IPv6 addresses stand in the same two columns as IPv4 ones, ahead of the protocol, so the line
  // needs no mark for its family.
  EXPECT_NE(text.find("\t2001:db8:1::5\t2001:4860::8888\t17\t"), std::string::npos) << text;
  std::istringstream stream(text);
  std::vector<spooled_record> out;
  std::string error;
  ASSERT_TRUE(parse_spool(stream, out, error)) << error;
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    // This compares the folded src and dst; the full addresses are compared below, as different
    // ones may fold to the same value.
    expect_same(out[i].record, *in[i].record);
    EXPECT_EQ(out[i].record.ipv6, in[i].record->ipv6);
    if (out[i].record.ipv6) {
      EXPECT_EQ(out[i].record.src6(), in[i].record->src6());
      EXPECT_EQ(out[i].record.dst6(), in[i].record->dst6());
    }
  }
  // A copy owns its own addresses.
  ipdata copy = out[0].record;
  // Destroys the record the copy was made from, so a copy that shared its addresses would now
  // point to freed memory.
  out.clear();
  EXPECT_EQ(copy.src6(), a.src6());

  // Each text fills both address columns. The first two mix the families in either order, the
  // third has one colon too many, and the last carries a prefix length.
  for (const char* addresses : {"2001:db8::1\t10.0.0.1", "10.0.0.1\t2001:db8::1", "2001:db8:::1\t2001:db8::1",
                                "2001:db8::1\t2001:db8::1/64"}) {
    SCOPED_TRACE(addresses);
    std::istringstream bad("tollmark-spool 2\n" + ORIGIN + "\t1\t" + addresses +
                           "\t6\t1\t2\t3\t4\t5\t6\t7\t0\teth0\t\nend 1\n");
    EXPECT_FALSE(parse_spool(bad, out, error));
    EXPECT_EQ(error, "line 2: bad address");
  }
}

}  // namespace
