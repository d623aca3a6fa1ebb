/*
 * Checks the text log from a single line up to whole files. The lower tests fix the columns, the
 * segment label, and the number, address and timestamp texts; the later ones write tables and
 * lists of records to a stream or a descriptor and make those writes fail at chosen points.
 * RecordLine sets the time zone, WriteList adds a table and a configuration that leaves three
 * columns, and AppendLines adds a file on disk. Clocks are passed in where exact text is compared.
 * The IPv6 tests at the end reuse the same helpers and expect the same layout.
 */
#include "common/records/record_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/ipv4_text.h"
#include "tests/support/temp_path.h"

namespace {

// The result is in network byte order, which is how records and segments hold their addresses
// here.
uint32_t addr(const char* text) { return inet_addr(text); }

// Zero bits are handled apart, because shifting a 32-bit value by 32 is undefined. For 24 bits the
// shift is by 8 and gives 0xFFFFFF00, which htonl puts in the same byte order as the address.
ipnetwork net(const char* number, int bits) {
  ipnetwork n;
  n.netnumber = addr(number);
  n.netmask = bits == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - bits));
  return n;
}

// 15 March 2001, 10:15:00 and 10:20:00 UTC.
constexpr time_t T1015 = 984651300;
constexpr time_t T1020 = 984651600;

// The baseline behind the expected lines: protocol 6, count 3, 900 bytes and 300 out. Ports and
// user are left unset, which is why the lines show 0 for the ports and "unknown" for the user.
ipdata record(const char* src, const char* dst) {
  ipdata r;
  r.src = addr(src);
  r.dst = addr(dst);
  r.proto = 6;
  r.count = 3;
  r.bytes = 900;
  r.bytesout = 300;
  r.set_device_name("eth0");
  r.when = T1015;
  return r;
}

// Records as the writer hands them to the text log.
std::vector<pending_record> pending(const std::vector<const ipdata*>& records) {
  std::vector<pending_record> out;
  for (const ipdata* r : records) out.push_back({r, {}, 0});
  return out;
}

// Field n is bit n, so fields({3, 4}) is 8 + 16 = 24.
int fields(std::initializer_list<int> numbers) {
  int bits = 0;
  for (int n : numbers) bits |= 1 << n;
  return bits;
}

class RecordLine : public ::testing::Test {
 protected:
  // Timestamps are printed in local time; with another zone the expected texts would be off by its
  // offset. tzset makes the C library take up the changed variable.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  static std::string line(const ipdata& r, const config& c, time_t at = T1020) {
    std::string out;
    format_record_line(out, r, c, at);
    return out;
  }
};

// The local address comes first whichever way the traffic went, so the first two cases give the
// same line. When neither side is in a segment, the destination takes the first place and the
// label is empty, but its tab stays.
TEST_F(RecordLine, LocalSideRemoteSideAndLabel) {
  config c;
  c.segment = {net("10.0.0.0", 24)};
  struct {
    const char* name;
    const char* src;
    const char* dst;
    const char* expected;
  } cases[] = {
      {"source local", "10.0.0.5", "192.168.1.1",
       "20010315101500\t20010315102000\t6\t10.0.0.5\t0\t192.168.1.1\t0\t3\t900\t300\teth0\tunknown\t10.0.0.0/24\n"},
      {"destination local", "192.168.1.1", "10.0.0.5",
       "20010315101500\t20010315102000\t6\t10.0.0.5\t0\t192.168.1.1\t0\t3\t900\t300\teth0\tunknown\t10.0.0.0/24\n"},
      {"neither local", "192.168.1.1", "172.16.0.1",
       "20010315101500\t20010315102000\t6\t172.16.0.1\t0\t192.168.1.1\t0\t3\t900\t300\teth0\tunknown\t\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(line(record(k.src, k.dst), c), k.expected);
  }
}

// By these cases the bits are 2 protocol, 3 and 4 source address and port, 5 and 6 destination
// address and port, 7 count, 8 bytes, 9 bytes out, 10 device, 11 user and 12 label. The two
// timestamps remain even with all of these disabled. A disabled label takes the tab before it
// along, unlike an empty one.
TEST_F(RecordLine, DisabledFieldsDropTheirColumnAndTab) {
  struct {
    int disabled;
    const char* src;
    const char* dst;
    const char* expected;
  } cases[] = {
      {fields({2}), "10.0.0.5", "192.168.1.1",
       "20010315101500\t20010315102000\t10.0.0.5\t0\t192.168.1.1\t0\t3\t900\t300\teth0\tunknown\t10.0.0.0/24\n"},
      {fields({3}), "10.0.0.5", "192.168.1.1",
       "20010315101500\t20010315102000\t6\t0\t192.168.1.1\t0\t3\t900\t300\teth0\tunknown\t10.0.0.0/24\n"},
      {fields({4}), "10.0.0.5", "192.168.1.1",
       "20010315101500\t20010315102000\t6\t10.0.0.5\t192.168.1.1\t0\t3\t900\t300\teth0\tunknown\t10.0.0.0/24\n"},
      {fields({5}), "10.0.0.5", "192.168.1.1",
       "20010315101500\t20010315102000\t6\t10.0.0.5\t0\t0\t3\t900\t300\teth0\tunknown\t10.0.0.0/24\n"},
      {fields({6}), "10.0.0.5", "192.168.1.1",
       "20010315101500\t20010315102000\t6\t10.0.0.5\t0\t192.168.1.1\t3\t900\t300\teth0\tunknown\t10.0.0.0/24\n"},
      {fields({7}), "10.0.0.5", "192.168.1.1",
       "20010315101500\t20010315102000\t6\t10.0.0.5\t0\t192.168.1.1\t0\t900\t300\teth0\tunknown\t10.0.0.0/24\n"},
      {fields({8}), "10.0.0.5", "192.168.1.1",
       "20010315101500\t20010315102000\t6\t10.0.0.5\t0\t192.168.1.1\t0\t3\t300\teth0\tunknown\t10.0.0.0/24\n"},
      {fields({9}), "10.0.0.5", "192.168.1.1",
       "20010315101500\t20010315102000\t6\t10.0.0.5\t0\t192.168.1.1\t0\t3\t900\teth0\tunknown\t10.0.0.0/24\n"},
      {fields({10}), "10.0.0.5", "192.168.1.1",
       "20010315101500\t20010315102000\t6\t10.0.0.5\t0\t192.168.1.1\t0\t3\t900\t300\tunknown\t10.0.0.0/24\n"},
      {fields({11}), "10.0.0.5", "192.168.1.1",
       "20010315101500\t20010315102000\t6\t10.0.0.5\t0\t192.168.1.1\t0\t3\t900\t300\teth0\t10.0.0.0/24\n"},
      {fields({12}), "10.0.0.5", "192.168.1.1",
       "20010315101500\t20010315102000\t6\t10.0.0.5\t0\t192.168.1.1\t0\t3\t900\t300\teth0\tunknown\n"},
      {fields({2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), "10.0.0.5", "192.168.1.1",
       "20010315101500\t20010315102000\n"},
      // The field numbers follow source and destination: with a local
      // destination, field 3 is the remote column at position 6.
      {fields({3}), "192.168.1.1", "10.0.0.5",
       "20010315101500\t20010315102000\t6\t10.0.0.5\t0\t0\t3\t900\t300\teth0\tunknown\t10.0.0.0/24\n"},
      {fields({5, 6}), "192.168.1.1", "10.0.0.5",
       "20010315101500\t20010315102000\t6\t192.168.1.1\t0\t3\t900\t300\teth0\tunknown\t10.0.0.0/24\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.disabled);
    config c;
    c.segment = {net("10.0.0.0", 24)};
    c.disabled = k.disabled;
    EXPECT_EQ(line(record(k.src, k.dst), c), k.expected);
  }
}

TEST_F(RecordLine, LabelNamesTheFirstContainingSegment) {
  ipnetwork odd_mask;  // non-contiguous: the label counts its bits
  odd_mask.netnumber = addr("10.0.0.0");
  odd_mask.netmask = addr("255.0.255.0");
  struct {
    const char* name;
    std::vector<ipnetwork> segment;
    const char* src;
    const char* dst;
    const char* label;
  } cases[] = {
      {"first of two wins", {net("10.0.0.0", 16), net("10.0.0.0", 24)}, "10.0.0.5", "192.168.1.1", "10.0.0.0/16"},
      {"first of two wins, other order", {net("10.0.0.0", 24), net("10.0.0.0", 16)}, "10.0.0.5", "192.168.1.1", "10.0.0.0/24"},
      {"source before destination", {net("192.168.1.0", 24), net("10.0.0.0", 8)}, "10.0.0.5", "192.168.1.1", "10.0.0.0/8"},
      {"host network", {net("10.0.0.5", 32)}, "10.0.0.5", "192.168.1.1", "10.0.0.5/32"},
      {"everything", {net("0.0.0.0", 0)}, "10.0.0.5", "192.168.1.1", "0.0.0.0/0"},
      {"non-contiguous mask", {odd_mask}, "10.7.0.9", "192.168.1.1", "10.0.0.0/16"},
      {"widest label", {net("255.255.255.255", 32)}, "255.255.255.255", "1.2.3.4", "255.255.255.255/32"},
      {"no segment at all", {}, "10.0.0.5", "192.168.1.1", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    config c;
    c.segment = k.segment;
    // Leaves just the two timestamps and the label, so the line can be put together from the case.
    c.disabled = fields({2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    EXPECT_EQ(line(record(k.src, k.dst), c), std::string("20010315101500\t20010315102000\t") + k.label + "\n");
  }
}

TEST_F(RecordLine, BelongToSegmentLeavesAnEmptyLabelOutside) {
  char out[SEGMENT_LABEL_SIZE];
  // Filled with junk, so that an empty label can only come from the call having written its
  // terminator.
  memset(out, 'x', sizeof out);
  EXPECT_EQ(belong_to_segment(addr("172.16.0.1"), {net("10.0.0.0", 8)}, out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(belong_to_segment(addr("10.1.2.3"), {net("172.16.0.0", 12), net("10.0.0.0", 8)}, out), 1);
  EXPECT_STREQ(out, "10.0.0.0/8");
  // compute_belong gives -1 for an address outside the network and the number of mask bits for one
  // inside, whereas belong_to_segment gives 0 or 1 and puts the text in the buffer.
  EXPECT_EQ(compute_belong(addr("10.1.2.3"), net("172.16.0.0", 12)), -1);
  EXPECT_EQ(compute_belong(addr("10.1.2.3"), net("10.0.0.0", 8)), 8);
}

// A device name made of digits is printed as the text it is, and a user that has been set takes
// the place of "unknown".
TEST_F(RecordLine, UserNameAndDeviceAsHeld) {
  config c;
  c.disabled = fields({2, 3, 4, 5, 6, 7, 8, 9, 12});
  ipdata r = record("10.0.0.5", "1.2.3.4");
  r.set_device_name("17");
  r.set_user("alice");
  EXPECT_EQ(line(r, c), "20010315101500\t20010315102000\t17\talice\n");
}

// The three sums are 64-bit and must not be cut or turned negative: the cases sit at 4294967295,
// just above it, and at the largest uint64_t.
TEST_F(RecordLine, SumsAndCountBeyond32BitsInFull) {
  config c;
  c.disabled = fields({2, 3, 4, 5, 6, 10, 11, 12});
  struct {
    uint64_t count, bytes, bytesout;
    const char* columns;
  } cases[] = {
      {4294967295u, 4294967295u, 0, "4294967295\t4294967295\t0"},
      {132001, 4325310000u, 4325375535u, "132001\t4325310000\t4325375535"},
      {4294967296u, 18446744073709551615u, 10000000000000000000u,
       "4294967296\t18446744073709551615\t10000000000000000000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.columns);
    ipdata r = record("10.0.0.5", "1.2.3.4");
    r.count = k.count;
    r.bytes = k.bytes;
    r.bytesout = k.bytesout;
    EXPECT_EQ(line(r, c), std::string("20010315101500\t20010315102000\t") + k.columns + "\n");
  }
}

TEST(ItoaMy, DecimalWithoutLeadingZeros) {
  struct {
    uint64_t value;
    const char* text;
  } cases[] = {{0, "0"},
               {7, "7"},
               {10, "10"},
               {1000000, "1000000"},
               {4294967295u, "4294967295"},
               {4294967296u, "4294967296"},
               {18446744073709551615u, "18446744073709551615"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    char out[NUMBER_TEXT_SIZE];
    // The junk shows whether itoa_my ends the text itself.
    memset(out, 'x', sizeof out);
    itoa_my(k.value, out);
    EXPECT_STREQ(out, k.text);
  }
  // Every step in the number of digits: 10^k - 1 is k nines, 10^k a one
  // and k zeros.
  uint64_t power = 1;
  // 10^k has k + 1 digits and needs one more byte for the terminator, so the last k,
  // NUMBER_TEXT_SIZE - 2, fills the buffer exactly.
  for (size_t k = 1; k < NUMBER_TEXT_SIZE - 1; ++k) {
    power *= 10;
    SCOPED_TRACE(k);
    char out[NUMBER_TEXT_SIZE];
    itoa_my(power - 1, out);
    EXPECT_EQ(std::string(out), std::string(k, '9'));
    itoa_my(power, out);
    EXPECT_EQ(std::string(out), "1" + std::string(k, '0'));
  }
  char two[2];  // a buffer that holds the digits is enough
  itoa_my(7, two);
  EXPECT_STREQ(two, "7");
}

// The text must agree with the input and with intoa as well, so the two conversions cannot drift
// apart in byte order.
TEST(AddressText, DottedQuadFirstOctetFirst) {
  for (const char* text : {"0.0.0.0", "255.255.255.255", "10.0.0.5", "1.22.133.4", "192.168.100.10"}) {
    SCOPED_TRACE(text);
    char out[ADDRESS_TEXT_SIZE];
    address_text(addr(text), out);
    EXPECT_STREQ(out, text);
    EXPECT_STREQ(out, intoa(addr(text)));
  }
}

// Seconds whose kept texts share a place (they differ by multiples of a
// power of two) and come back in turns: every text is the conversion's own.
TEST_F(RecordLine, TimestampsOfSecondsThatShareAPlace) {
  // Computes the expected text straight from localtime_r for each call and keeps nothing between
  // calls, so it can judge a conversion that does.
  auto reference = [](time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char text[64];
    snprintf(text, sizeof text, "%d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(text);
  };
  // Most entries lie a multiple of 512 seconds apart, and T1015 keeps returning between them, so a
  // kept text that is not checked against its full second would be handed out for the wrong time.
  // The ends are covered too: -1 is before 1970, and 253402300800 is the first second of the year
  // 10000, whose text has 15 characters instead of 14.
  const time_t times[] = {T1015,        T1015 + 512,  T1015,         T1015 + 1024, T1015 + 4096,
                          T1015 + 1,    T1015 + 513,  T1015 + 65536, T1015,        0,
                          512,          -1,           T1020,         T1015 + 512,  253402300799,
                          253402300800, 253402300799, T1015 + 1024};
  // The second round meets texts left over from the first, which a single pass would not.
  for (int round = 0; round < 2; ++round)
    for (time_t t : times) {
      SCOPED_TRACE(static_cast<long long>(t));
      char out[TIMESTAMP_SIZE];
      format_timestamp(t, out);
      EXPECT_EQ(out, reference(t));
      // A record holds the seconds from 1970 to 2106, and a time outside
      // them as the nearest end.
      ipdata r = record("10.0.0.1", "1.1.1.1");
      r.when = record_time(t);
      EXPECT_EQ(r.when, t < 0 ? 0 : t > UINT32_MAX ? UINT32_MAX : t);
      // The record's time and the writing time are 512 seconds apart when t is within range, so
      // one line needs two texts that may share a place.
      EXPECT_TRUE(line(r, config{}, t + 512).starts_with(reference(r.when) + "\t" + reference(t + 512) + "\t"));
    }
}

// A stream that takes a fixed number of bytes, then fails every write; it
// remembers what it took and how many writes it was asked for.
struct failing_sink {
  explicit failing_sink(size_t bytes) : room(bytes) {}
  size_t room;
  std::string taken;
  std::string attempted;  // everything it was asked to write, refused or not
  int close_result = 0;
  bool closed = false;
};

// A write is taken whole or refused whole: with room for 39 bytes, a first line of 39 fits and the
// next is turned down with ENOSPC. The attempt is noted before that decision, so a test can see
// what was tried after the room ran out.
ssize_t sink_write(void* cookie, const char* buf, size_t size) {
  auto* sink = static_cast<failing_sink*>(cookie);
  sink->attempted.append(buf, size);
  if (sink->taken.size() + size > sink->room) {
    errno = ENOSPC;
    return -1;
  }
  sink->taken.append(buf, size);
  return static_cast<ssize_t>(size);
}

// Marks the stream as closed even when the close is set to fail, which keeps "was closed" and
// "closed well" apart.
int sink_close(void* cookie) {
  auto* sink = static_cast<failing_sink*>(cookie);
  sink->closed = true;
  return sink->close_result;
}

// Without a buffer each write reaches the sink at once, so a failure shows at the line that caused
// it and not at the close. The stream holds a pointer to the sink, which must therefore outlive
// it.
FILE* open_sink(failing_sink& sink) {
  cookie_io_functions_t io{};
  io.write = sink_write;
  io.close = sink_close;
  FILE* f = fopencookie(&sink, "w", io);
  setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

class WriteList : public RecordLine {
 protected:
  void SetUp() override {
    RecordLine::SetUp();
    // The chains are walked until a null pointer, so every bucket has to start out empty.
    memset(table, 0, sizeof table);
    configuration = std::make_unique<config>();
    configuration->segment = {net("10.0.0.0", 24)};
    configuration->disabled = fields({2, 4, 5, 6, 7, 8, 9, 10, 11, 12});  // when, written, source
  }
  void TearDown() override { configuration.reset(); }

  // Chains each record in front of its bucket, as registration does.
  void add(ipdata& r, unsigned bucket) {
    r.next = table[bucket];
    table[bucket] = &r;
  }

  config_ptr configuration;  // the record the lines are written with
  traffic_table table;
};

// Record a is added first but sits in the last bucket used, so it comes out last; the order of
// arrival counts only within a chain, newest first.
TEST_F(WriteList, BucketOrderThenChainOrder) {
  ipdata a = record("10.0.0.1", "1.1.1.1"), b = record("10.0.0.2", "1.1.1.1"),
         c = record("10.0.0.3", "1.1.1.1");
  add(a, 4095);
  add(b, 7);
  add(c, 7);  // chain of bucket 7: c, b
  std::vector<const ipdata*> order = table_records(table);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], &c);
  EXPECT_EQ(order[1], &b);
  EXPECT_EQ(order[2], &a);
}

// Chains of every length side by side, in the first and last buckets and
// around groups of neighbouring buckets: bucket order, then each chain from
// its head.
TEST_F(WriteList, TableRecordsOfUnevenChains) {
  struct {
    const char* name;
    std::vector<std::pair<unsigned, int>> chains;  // bucket, length
  } cases[] = {
      {"one long chain among short ones", {{0, 1}, {1, 40}, {2, 1}, {5, 3}}},
      {"neighbouring buckets across groups", {{6, 2}, {7, 5}, {8, 1}, {9, 7}, {15, 2}, {16, 3}}},
      {"the last buckets", {{4088, 4}, {4094, 1}, {4095, 9}}},
      {"empty table", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table still points into the previous case's vector, which is gone by now.
    memset(table, 0, sizeof table);
    // Sized once and never grown, because the table and the next links hold pointers to its
    // elements.
    std::vector<ipdata> records(200);
    size_t used = 0;
    for (const auto& [bucket, length] : c.chains)
      for (int i = 0; i < length; ++i) add(records[used++], bucket);
    std::vector<const ipdata*> expected;
    // A plain walk over the buckets gives the order to compare with. The count check after it
    // shows that every added record is reached, so a broken chain cannot shorten both sides
    // unnoticed.
    for (int b = 0; b < TABLE_BUCKETS; ++b)
      for (const ipdata* r = table[b]; r != nullptr; r = r->next) expected.push_back(r);
    EXPECT_EQ(expected.size(), used);
    EXPECT_EQ(table_records(table), expected);
  }
}

TEST_F(WriteList, EveryLineReadsTheClockAgain) {
  ipdata a = record("10.0.0.1", "1.1.1.1"), b = record("10.0.0.2", "1.1.1.1");
  // A static variable can be used by the lambda without a capture.
  static time_t tick;
  tick = T1020;
  failing_sink sink(1 << 20);
  FILE* f = open_sink(sink);
  // The clock moves on by one with each reading, so the times 102000 and 102001 show one reading
  // per line.
  ASSERT_EQ(write_record_lines(f, {&a, &b}, *configuration, [] { return tick++; }), 0);
  // write_record_lines leaves the stream open and the caller closes it; do_write_list in the tests
  // below closes it itself.
  fclose(f);
  EXPECT_EQ(sink.taken,
            "20010315101500\t20010315102000\t10.0.0.1\n"
            "20010315101500\t20010315102001\t10.0.0.2\n");
}

// No records is a success, and the stream is closed even though nothing was written to it.
TEST_F(WriteList, EmptyTableWritesNothingAndCloses) {
  failing_sink sink(1 << 20);
  EXPECT_EQ(do_write_list(open_sink(sink), table, *configuration), 0);
  EXPECT_TRUE(sink.closed);
  EXPECT_EQ(sink.taken, "");
}

// Bucket order makes the lines c, b, a. The sink has room for one, so c is taken, b is refused,
// and a must not even be tried.
TEST_F(WriteList, FailedWriteStopsAtOnceAndClosesTheStream) {
  ipdata a = record("10.0.0.1", "1.1.1.1"), b = record("10.0.0.2", "1.1.1.1"),
         c = record("10.0.0.3", "1.1.1.1");
  add(a, 3);
  add(b, 2);
  add(c, 1);
  // Used for its length alone, 39 bytes. do_write_list is given no clock, so the written time in
  // the real line is not known here; it has 14 digits all the same, and the checks below look at
  // the size and the ending.
  const std::string first = "20010315101500\t20010315102000\t10.0.0.3\n";
  failing_sink sink(first.size());
  FILE* f = open_sink(sink);
  errno = 0;
  EXPECT_EQ(do_write_list(f, table, *configuration), 1);
  EXPECT_EQ(errno, ENOSPC);  // the write's, not the close's
  EXPECT_TRUE(sink.closed);  // a failed dump leaves no stream open behind it
  EXPECT_EQ(sink.taken.size(), first.size());
  EXPECT_TRUE(sink.taken.ends_with("\t10.0.0.3\n")) << sink.taken;  // bucket 1 comes first
  EXPECT_EQ(sink.attempted.find("10.0.0.1"), std::string::npos);  // no line after the failed one
}

// Every byte was accepted and only the close fails. The result must still be 1, since buffered
// data can be lost at that point.
TEST_F(WriteList, FailedCloseIsAFailure) {
  ipdata a = record("10.0.0.1", "1.1.1.1");
  add(a, 0);
  failing_sink sink(1 << 20);
  sink.close_result = -1;
  EXPECT_EQ(do_write_list(open_sink(sink), table, *configuration), 1);
  EXPECT_TRUE(sink.closed);
  EXPECT_TRUE(sink.taken.ends_with("\t10.0.0.1\n")) << sink.taken;
}

TEST_F(WriteList, FullDeviceIsAFailure) {
  ipdata a = record("10.0.0.1", "1.1.1.1");
  add(a, 0);
  // Writes to this device fail with ENOSPC. Where it does not exist the test is skipped rather
  // than failed.
  FILE* f = fopen("/dev/full", "w");
  if (f == nullptr) GTEST_SKIP() << "no /dev/full";
  // Buffered: the failure shows at the close at the latest.
  EXPECT_EQ(do_write_list(f, table, *configuration), 1);
}

// A file on a filesystem with a few bytes of room: the appender counts the
// whole lines and leaves no fragment behind.
class AppendLines : public WriteList {
 protected:
  void SetUp() override {
    WriteList::SetUp();
    std::string dir_template_text = test_support::temp_template("record_line_test.XXXXXX");
    char* dir_template = dir_template_text.data();
    // The name is filled in inside dir_template_text, so it is copied to dir before that string
    // goes out of scope.
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir = dir_template;
    path = dir + "/log";
  }
  // rmdir removes only an empty directory, so the log has to go first. Tests that put more files
  // here must remove them themselves.
  void TearDown() override {
    unlink(path.c_str());
    rmdir(dir.c_str());
    WriteList::TearDown();
  }
  // A missing file gives "<missing>", so it cannot be mistaken for an empty log.
  std::string read_back() const {
    std::string text;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
  }
  std::string dir, path;
};

// The count covers the lines added by the call, not those already in the file. The descriptor
// stays with the caller, who closes it afterwards.
TEST_F(AppendLines, AppendsBehindWhatIsThere) {
  FILE* f = fopen(path.c_str(), "w");
  fputs("older line\n", f);
  fclose(f);
  ipdata a = record("10.0.0.1", "1.1.1.1"), b = record("10.0.0.2", "1.1.1.1");
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  size_t written = 0;
  EXPECT_EQ(append_record_lines(fd, pending({&a, &b}), *configuration, [] { return T1020; }, &written), 0);
  close(fd);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(read_back(),
            "older line\n"
            "20010315101500\t20010315102000\t10.0.0.1\n"
            "20010315101500\t20010315102000\t10.0.0.2\n");
}

TEST_F(AppendLines, LineCutShortIsTakenOffAgain) {
  ipdata a = record("10.0.0.1", "1.1.1.1"), b = record("10.0.0.2", "1.1.1.1"),
         c = record("10.0.0.3", "1.1.1.1");
  // This line has 39 bytes and the limit below is 10 more, 49: the second line can get 10 bytes
  // into the file, which have to be taken off again. One line is then reported and the file is
  // back at 39 bytes.
  const std::string one = "20010315101500\t20010315102000\t10.0.0.1\n";
  // A file size limit makes the second line's write come up short.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The limit is set in a child because it holds for the whole process and an unprivileged process
  // cannot raise a lowered hard limit again.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writing past the limit raises SIGXFSZ, which would end the child; once ignored, the write
    // comes up short or fails with an error instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = one.size() + 10;
    setrlimit(RLIMIT_FSIZE, &limit);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    // A value the call cannot produce with three records, so a count that was never set would
    // show.
    size_t written = 99;
    int rc = append_record_lines(fd, pending({&a, &b, &c}), *configuration, [] { return T1020; }, &written);
    int report[2] = {rc, static_cast<int>(written)};
    (void)!write(fds[1], report, sizeof report);
    _exit(0);
  }
  // With the parent's write end closed, the read below ends if the child dies without reporting,
  // instead of waiting forever.
  close(fds[1]);
  int report[2] = {-1, -1};
  ASSERT_EQ(read(fds[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(report[0], 1);
  EXPECT_EQ(report[1], 1);
  EXPECT_EQ(read_back(), one);
}

// Many lines in one call: the limit falls inside a write of many lines, at a
// line's end, inside the first line, or in a later batch. The count names
// exactly the lines in the file, and no fragment stays.
// Records of distinct sources, as many as make lines of more than the given
// bytes.
std::vector<ipdata> records_for_lines(size_t bytes, const config& conf) {
  std::vector<ipdata> records;
  for (size_t total = 0, i = 0; total <= bytes; ++i) {
    char src[16];
    snprintf(src, sizeof src, "10.%zu.%zu.%zu", i / 62500 % 250, i / 250 % 250, i % 250 + 1);
    records.push_back(record(src, "1.1.1.1"));
    std::string text;
    format_record_line(text, records.back(), conf, T1020);
    total += text.size();
  }
  return records;
}

TEST_F(AppendLines, ShortWriteInsideABatchKeepsTheWholeLines) {
  const std::vector<ipdata> records = records_for_lines(2 * LINE_BLOCK_BYTES, *configuration);  // more than one batch
  std::vector<const ipdata*> order;
  std::string all;
  std::vector<size_t> ends;
  for (const ipdata& r : records) {
    order.push_back(&r);
    all += line(r, *configuration);
    // ends[i] is the size of the file once line i is complete, which turns a size limit into a
    // number of whole lines.
    ends.push_back(all.size());
  }
  // The first line that ends past half of the second batch.
  const size_t later = static_cast<size_t>(
      std::upper_bound(ends.begin(), ends.end(), LINE_BLOCK_BYTES + LINE_BLOCK_BYTES / 2) - ends.begin());
  // The limit 7 leaves no whole line. ends[99] leaves exactly 100 with no fragment, and ends[500]
  // + 3 leaves 501 whole lines and three bytes to take off. The last case fails only after an
  // earlier batch has gone through, so the count has to include that batch.
  struct {
    const char* name;
    size_t limit;
  } cases[] = {
      {"inside the first line", 7},
      {"at the end of a line", ends[99]},
      {"inside a line of the first batch", ends[500] + 3},
      {"inside a line of a later batch", ends[later] + 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is on the file's size, so what an earlier case left would use it up, and it would
    // also spoil the comparison of the text.
    unlink(path.c_str());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = c.limit;
      setrlimit(RLIMIT_FSIZE, &limit);
      int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
      size_t written = 99999;
      int rc = append_record_lines(fd, pending(order), *configuration, [] { return T1020; }, &written);
      int report[2] = {rc, static_cast<int>(written)};
      (void)!write(fds[1], report, sizeof report);
      _exit(0);
    }
    close(fds[1]);
    int report[2] = {-1, -1};
    ASSERT_EQ(read(fds[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Counts the lines that end at or before the limit; one ending exactly on it is whole.
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= c.limit) ++whole;
    EXPECT_EQ(report[0], 1);
    EXPECT_EQ(report[1], static_cast<int>(whole));
    // With no whole line there is no previous end to look up, so the empty case is handled apart.
    EXPECT_EQ(read_back(), all.substr(0, whole == 0 ? 0 : ends[whole - 1]));
  }
}

TEST_F(AppendLines, EveryLineOfManyBatchesInOrder) {
  std::vector<ipdata> records = records_for_lines(2 * LINE_BLOCK_BYTES, *configuration);
  // Each record gets a time of its own, so a line swapped with another or built from the wrong
  // record changes the text.
  for (size_t i = 0; i < records.size(); ++i) records[i].when = T1015 + static_cast<time_t>(i);
  std::vector<const ipdata*> order;
  std::string expected;
  static time_t tick;
  tick = T1020;
  for (size_t i = 0; i < records.size(); ++i) {
    order.push_back(&records[i]);
    // Line i is expected with the i-th reading of the clock: gathering lines into batches must not
    // make them share one time.
    expected += line(records[i], *configuration, T1020 + static_cast<time_t>(i));
  }
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  size_t written = 0;
  EXPECT_EQ(append_record_lines(fd, pending(order), *configuration, [] { return tick++; }, &written), 0);
  close(fd);
  EXPECT_EQ(written, records.size());
  EXPECT_EQ(read_back(), expected);
}
}  // namespace

namespace {

// ASSERT macros cannot be used in a function that returns a value, so a text that does not parse
// is reported with EXPECT and the test goes on.
ipv6_address v6(const char* text) {
  ipv6_address a;
  EXPECT_TRUE(parse_ipv6_address(text, a)) << text;
  return a;
}

// The text is shown on a failure, because the result code does not say which network was at fault.
ipv6_network net6(const char* cidr) {
  ipv6_network n;
  EXPECT_EQ(parse_ipv6_network(cidr, n), ipv6_network_reading::ok) << cidr;
  return n;
}

// Starts from the IPv4 baseline so the other columns match the earlier tests. The full addresses
// are set first, since src and dst are then derived from them as 32-bit folds.
ipdata record6(const char* src, const char* dst) {
  ipdata r = record("0.0.0.0", "0.0.0.0");
  r.ipv6 = true;
  EXPECT_TRUE(r.set_hosts6(v6(src), v6(dst)));
  r.src = ipv6_fold(r.src6());
  r.dst = ipv6_fold(r.dst6());
  return r;
}

// An IPv6 record's line: its addresses in RFC 5952 text, the local one
// first, and the label of its IPv6 segment; every other column as for IPv4.
// An IPv4 record beside it keeps its line.
TEST_F(RecordLine, Ipv6RecordLocalSideRemoteSideAndLabel) {
  config c;
  c.segment = {net("10.0.0.0", 24)};
  c.segment6 = {net6("2001:db8:1::/48"), net6("2001:db8::/32")};
  struct {
    const char* name;
    ipdata r;
    const char* expected;
  } cases[] = {
      {"source local", record6("2001:DB8:1:0::5", "2001:4860:0:0:0:0:0:8888"),
       "20010315101500\t20010315102000\t6\t2001:db8:1::5\t0\t2001:4860::8888\t0\t3\t900\t300\teth0\tunknown\t"
       "2001:db8:1::/48\n"},
      {"destination local, in the second network", record6("2001:4860::8888", "2001:db8:2::5"),
       "20010315101500\t20010315102000\t6\t2001:db8:2::5\t0\t2001:4860::8888\t0\t3\t900\t300\teth0\tunknown\t"
       "2001:db8::/32\n"},
      {"neither local", record6("2001:4860::1", "::ffff:10.0.0.5"),
       "20010315101500\t20010315102000\t6\t::ffff:10.0.0.5\t0\t2001:4860::1\t0\t3\t900\t300\teth0\tunknown\t\n"},
      {"the longest texts", record6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::ffff:255.255.255.255"),
       "20010315101500\t20010315102000\t6\t::ffff:255.255.255.255\t0\tffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\t0\t3\t"
       "900\t300\teth0\tunknown\t\n"},
      {"an IPv4 record beside them", record("192.168.1.1", "10.0.0.5"),
       "20010315101500\t20010315102000\t6\t10.0.0.5\t0\t192.168.1.1\t0\t3\t900\t300\teth0\tunknown\t10.0.0.0/24\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(line(k.r, c), k.expected);
  }
  // The disabled fields as for IPv4: the source's columns go with bits 3 and 4.
  c.disabled = fields({3, 4, 12});
  // The source is the remote side here, so bits 3 and 4 remove the second address and port and
  // leave the local ones in front.
  EXPECT_EQ(line(record6("2001:4860::8888", "2001:db8:2::5"), c),
            "20010315101500\t20010315102000\t6\t2001:db8:2::5\t0\t3\t900\t300\teth0\tunknown\n");
  // A label as long as an IPv6 network's text gets.
  c.disabled = 0;
  // The last bit is outside the /127 mask, so the address ending in ffff belongs to the network
  // ending in fffe. The text has 39 characters for the address and 4 for the prefix, so the label
  // buffer needs at least 44 bytes with the terminator.
  c.segment6 = {net6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127")};
  char label[RECORD_LABEL_SIZE];
  record_label(record6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::1"), c, label);
  EXPECT_STREQ(label, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127");
}

}  // namespace
