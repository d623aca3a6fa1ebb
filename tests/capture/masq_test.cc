/*
 * Checks how the key of a masqueraded connection gets its inside host back from a text table. A
 * row fills a traffic_key from its "before" connection, a lookup rewrites it, and the fields are
 * compared with "after". remap_masq and remap_masq_2 are called directly for the source and the
 * destination end, and remap_masquerade to see that it picks the right one. The table is named
 * through the global pointer masq_table_path, so the pointer has to be set before a lookup and its
 * text has to live until the lookup returns.
 */
#include "capture/masq.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/table/traffic_key.h"
#include "frame_builder.h"
#include "tests/support/temp_path.h"

namespace {

using frames::addr;

// One end-to-end connection as a row writes it; the addresses stay text until addr() turns them
// into numbers. proto is the IP protocol number: 1 ICMP, 6 TCP, 17 UDP. ICMP rows have no ports
// and put 0x0800 and the code in the two port fields instead.
struct connection {
  uint8_t proto;
  const char* src;
  uint16_t srcport;
  const char* dst;
  uint16_t dstport;
};

// A row whose before and after are equal expects the lookup to find nothing and to leave the key
// untouched.
struct masq_case {
  const char* what;
  const char* table;  // file under fixtures/masq, or a path that does not exist
  bool to_external;   // remap_masq_2 (frame towards the external address)
  connection before;
  connection after;
};

// Tests aim masq_table_path at strings of their own, which are gone once the test body ends.
// TearDown runs after a failed ASSERT too, so the next test does not start with a dangling
// pointer.
class MasqTest : public ::testing::Test {
 protected:
  void TearDown() override { masq_table_path = "/proc/net/ip_masquerade"; }
};

TEST_F(MasqTest, LookupsAgainstTables) {
  const char* ext = "1.2.3.4";
  // The first and third rows have the same input on purpose: the third is about a second line in
  // table.txt with the same key, whose inside host must not be the answer.
  const masq_case cases[] = {
      {"TCP from the external address to a web server", "table.txt", false,
       {6, ext, 0xEA61, "216.239.37.100", 80}, {6, "192.168.1.2", 1025, "216.239.37.100", 80}},
      {"the reply towards the external address", "table.txt", true,
       {6, "216.239.37.100", 80, ext, 0xEA61}, {6, "216.239.37.100", 80, "192.168.1.2", 1025}},
      {"the first of two matching lines wins", "table.txt", false,
       {6, ext, 0xEA61, "216.239.37.100", 80}, {6, "192.168.1.2", 1025, "216.239.37.100", 80}},
      {"UDP", "table.txt", false, {17, ext, 0xEA62, "8.8.8.8", 53},
       {17, "192.168.1.3", 53, "8.8.8.8", 53}},
      {"a UDP line does not answer a TCP lookup of the same key", "table.txt", false,
       {6, ext, 0xEA62, "8.8.8.8", 53}, {6, ext, 0xEA62, "8.8.8.8", 53}},
      {"TCP line after a long line and a short one", "table.txt", true,
       {6, "8.8.8.8", 53, ext, 0xEA63}, {6, "8.8.8.8", 53, "192.168.1.5", 2000}},
      {"ICMP: four-letter name, every column one further", "table.txt", false,
       {1, ext, 0x0800, "8.8.4.4", 0}, {1, "192.168.1.4", 0x0800, "8.8.4.4", 0}},
      {"ICMP with another code does not match", "table.txt", false,
       {1, ext, 0x0800, "8.8.4.4", 0x0100}, {1, ext, 0x0800, "8.8.4.4", 0x0100}},
      {"no line for this masquerade port", "table.txt", false,
       {6, ext, 0x1111, "216.239.37.100", 80}, {6, ext, 0x1111, "216.239.37.100", 80}},
      {"remote port differs", "table.txt", false, {6, ext, 0xEA61, "216.239.37.100", 443},
       {6, ext, 0xEA61, "216.239.37.100", 443}},
      {"other protocol: nothing is looked up", "table.txt", false,
       {47, ext, 0xEA61, "216.239.37.100", 80}, {47, ext, 0xEA61, "216.239.37.100", 80}},
      {"no table file", "missing.txt", false, {6, ext, 0xEA61, "216.239.37.100", 80},
       {6, ext, 0xEA61, "216.239.37.100", 80}},
      {"last line without trailing columns or newline", "bare.txt", false,
       {17, ext, 0x0303, "9.9.9.9", 0x0202}, {17, "10.10.10.10", 0x1234, "9.9.9.9", 0x0202}},
  };
  for (const masq_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to stay a named variable: masq_table_path keeps only the pointer from c_str(), and the
    // lookup below reads through it.
    std::string path = std::string(TOLLMARK_FIXTURES "/masq/") + c.table;
    masq_table_path = path.c_str();
    traffic_key p;
    p.proto = c.before.proto;
    p.src = addr(c.before.src);
    p.srcport = c.before.srcport;
    p.dst = addr(c.before.dst);
    p.dstport = c.before.dstport;
    // An arbitrary byte count that no table holds; it must come out as it went in, since a lookup
    // may change addresses and ports only.
    p.size = 77;
    // The direction is the caller's choice here: remap_masq rewrites src and srcport, remap_masq_2
    // rewrites dst and dstport.
    if (c.to_external)
      remap_masq_2(p);
    else
      remap_masq(p);
    EXPECT_EQ(p.proto, c.after.proto);
    EXPECT_EQ(p.src, addr(c.after.src));
    EXPECT_EQ(p.srcport, c.after.srcport);
    EXPECT_EQ(p.dst, addr(c.after.dst));
    EXPECT_EQ(p.dstport, c.after.dstport);
    EXPECT_EQ(p.size, 77u);
  }
}

// A line that ends before the key column is never compared: the reader's
// buffer still holds the bytes of the longer line before it.
TEST_F(MasqTest, ShortLinesNeverMatchWhatALongerLineLeftBehind) {
  const char* ext = "1.2.3.4";
  const char* udp_line = "UDP C0A80103:0401 08080808:0035 EA62  00000000 00000000 00000000  8925\n";
  const struct {
    const char* what;
    std::string table;
    connection before;
    connection after;
  } cases[] = {
      {"a bare TCP line after a UDP line", std::string(udp_line) + "TCP\n",
       {6, ext, 0xEA62, "8.8.8.8", 53}, {6, ext, 0xEA62, "8.8.8.8", 53}},
      {"a bare TCP line at the end without a newline", std::string(udp_line) + "TCP",
       {6, ext, 0xEA62, "8.8.8.8", 53}, {6, ext, 0xEA62, "8.8.8.8", 53}},
      {"a TCP line one character short of the key",
       std::string(udp_line) + "TCP C0A80109:0402 08080808:0035 EA6\n",
       {6, ext, 0xEA62, "8.8.8.8", 53}, {6, ext, 0xEA62, "8.8.8.8", 53}},
      {"a TCP line that ends right after the key still matches",
       std::string(udp_line) + "TCP\nTCP C0A80109:0402 08080808:0035 EA62\n",
       {6, ext, 0xEA62, "8.8.8.8", 53}, {6, "192.168.1.9", 0x0402, "8.8.8.8", 53}},
      {"a bare ICMP line after an ICMP line", "ICMP C0A80104:0800 08080404:0000 0800  0\nICMP\n"
       "ICMP C0A80106:0800 08080404:0000 0800  0\n",
       {1, ext, 0x0800, "8.8.4.4", 0}, {1, "192.168.1.4", 0x0800, "8.8.4.4", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = test_support::temp_template("masq_table_XXXXXX");
    // mkstemp replaces the XXXXXX in place, so from here on path holds the real file name.
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    // A partial write would cut a line short, which is the very thing under test, so the full
    // length is demanded.
    ASSERT_EQ(write(fd, c.table.data(), c.table.size()), static_cast<ssize_t>(c.table.size()));
    close(fd);
    masq_table_path = path.c_str();
    traffic_key k;
    k.proto = c.before.proto;
    k.src = addr(c.before.src);
    k.srcport = c.before.srcport;
    k.dst = addr(c.before.dst);
    k.dstport = c.before.dstport;
    remap_masq(k);
    std::remove(path.c_str());
    EXPECT_EQ(k.src, addr(c.after.src));
    EXPECT_EQ(k.srcport, c.after.srcport);
    EXPECT_EQ(k.dst, addr(c.after.dst));
    EXPECT_EQ(k.dstport, c.after.dstport);
  }
}

// The stage of the capture road: which of the two lookups a key gets is
// decided by its addresses against the external address.
TEST_F(MasqTest, StageRemapsTheEndsNamingTheExternalAddress) {
  // A string literal lives as long as the program, so one assignment serves all the rows.
  masq_table_path = TOLLMARK_FIXTURES "/masq/table.txt";
  const char* ext = "1.2.3.4";
  // The first, third and fourth rows look up the same connection, one that table.txt does contain.
  // Only masqif differs, so an unchanged key there shows that the stage did not look it up, not
  // that the table had no line for it.
  const struct {
    const char* what;
    const char* masqif;
    connection before;
    connection after;
  } cases[] = {
      {"from the external address", ext, {6, ext, 0xEA61, "216.239.37.100", 80},
       {6, "192.168.1.2", 1025, "216.239.37.100", 80}},
      {"towards the external address", ext, {6, "216.239.37.100", 80, ext, 0xEA61},
       {6, "216.239.37.100", 80, "192.168.1.2", 1025}},
      {"neither end is the external address: no lookup", "1.2.3.5",
       {6, ext, 0xEA61, "216.239.37.100", 80}, {6, ext, 0xEA61, "216.239.37.100", 80}},
      {"no serverextip: a connection in the table stays as it is", "0.0.0.0",
       {6, ext, 0xEA61, "216.239.37.100", 80}, {6, ext, 0xEA61, "216.239.37.100", 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    traffic_key k;
    k.proto = c.before.proto;
    k.src = addr(c.before.src);
    k.srcport = c.before.srcport;
    k.dst = addr(c.before.dst);
    k.dstport = c.before.dstport;
    k.size = 1500;
    remap_masquerade(k, addr(c.masqif));
    EXPECT_EQ(k.proto, c.after.proto);
    EXPECT_EQ(k.src, addr(c.after.src));
    EXPECT_EQ(k.srcport, c.after.srcport);
    EXPECT_EQ(k.dst, addr(c.after.dst));
    EXPECT_EQ(k.dstport, c.after.dstport);
    EXPECT_EQ(k.size, 1500u);
  }
}

TEST_F(MasqTest, KeyIsEighteenUpperCaseCharacters) {
  // 8 address digits, a colon, 4 port digits, a space and 4 masquerade port digits make 18, plus
  // the terminating null.
  char key[19];
  format_masq_key(key, addr("216.239.37.100"), 80, 0xEA61);
  EXPECT_STREQ(key, "D8EF2564:0050 EA61");
  format_masq_key(key, addr("0.0.0.1"), 0, 0xFFFF);
  EXPECT_STREQ(key, "00000001:0000 FFFF");
  EXPECT_EQ(std::strlen(key), 18u);
}

}  // namespace
