// The exporter list: addresses and networks of both families, one word each,
// echoed in the form the operator wrote them; a value that names no address
// or a network with bits past its prefix rejects the file, naming the line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <sstream>
#include <string>

#include "common/config/config.h"

namespace {

const std::string REQUIRED = "logfile /var/log/traffic\ndumpfile /var/tmp/traffic.dump\nheaders eth 14 1\n";

// Compares the whole text, final newline included, along with the priority.
bool has_message(const config_reading& reading, int priority, const std::string& text) {
  for (const config_message& m : reading.messages)
    if (m.priority == priority && m.text == text) return true;
  return false;
}

// Tries IPv4 first and returns it in mapped form, ::ffff:a.b.c.d, so that one list can be asked
// about both families. Text of neither family fails the test.
ipv6_address address_of(const char* text) {
  ipv6_address a;
  uint32_t v4;
  if (inet_pton(AF_INET, text, &v4) == 1) return ipv4_mapped(v4);
  EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes), 1) << text;
  return a;
}

// Reads each value with both reader flavors, then checks the echo and one address on either side
// of the network's edge.
TEST(ExporterList, FormsEchoesAndMembers) {
  struct {
    const char* value;
    const char* echo;
    const char* inside;
    const char* outside;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1/32", "192.0.2.1", "192.0.2.2"},
      {"192.0.2.0/24", "192.0.2.0/24", "192.0.2.200", "192.0.3.1"},
      {"10.0.0.0/8", "10.0.0.0/8", "10.255.0.1", "11.0.0.1"},
      {"0.0.0.0/0", "0.0.0.0/0", "203.0.113.9", "2001:db8::1"},  // every IPv4 source, no IPv6 one
      {"2001:db8::1", "2001:db8::1/128", "2001:db8::1", "2001:db8::2"},
      {"2001:DB8:0:1::/64", "2001:db8:0:1::/64", "2001:db8:0:1::ff", "2001:db8:0:2::1"},
      {"::1", "::1/128", "::1", "127.0.0.1"},
      {"::ffff:192.0.2.7", "192.0.2.7/32", "192.0.2.7", "::192.0.2.7"},  // written IPv4-mapped: the IPv4 host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    for (reader_flavor flavor : {reader_flavor::tolleth, reader_flavor::tollflow}) {
      std::istringstream in(REQUIRED + "exporter " + c.value + "\n");
      config_reading reading = read_config_stream(in, flavor);
      const config_ptr& conf = reading.record;
      ASSERT_TRUE(conf);
      EXPECT_TRUE(has_message(reading, LOG_DEBUG, std::string("config: added exporter ") + c.echo + "\n"));
      // Checked before membership, so that a match can come from this entry alone.
      ASSERT_EQ(conf->exporters.size(), 1u);
      EXPECT_TRUE(on_ipv6_netlist(address_of(c.inside), conf->exporters));
      EXPECT_FALSE(on_ipv6_netlist(address_of(c.outside), conf->exporters));
    }
  }
}

// Three exporter lines add up to three entries instead of the last replacing the others, and a
// file without one gives an empty list.
TEST(ExporterList, RepeatableAndEmptyByDefault) {
  std::istringstream none(REQUIRED);
  config_ptr without = read_config_stream(none, reader_flavor::tollflow).record;
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->exporters.empty());
  std::istringstream in(REQUIRED + "exporter 192.0.2.1\nexporter 2001:db8::/32\nexporter 198.51.100.0/24\n");
  config_ptr conf = read_config_stream(in, reader_flavor::tollflow).record;
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->exporters.size(), 3u);
  for (const char* member : {"192.0.2.1", "2001:db8:ffff::1", "198.51.100.77"})
    EXPECT_TRUE(on_ipv6_netlist(address_of(member), conf->exporters)) << member;
  EXPECT_FALSE(on_ipv6_netlist(address_of("192.0.2.2"), conf->exporters));
}

// One bad value costs the whole record, although the three lines before it are good.
TEST(ExporterList, ValuesThatNameNoSourceRejectTheFile) {
  const std::string unreadable =
      "config file: exporter needs an address or address/prefix (192.0.2.1, 192.0.2.0/24, 2001:db8::1) in line 4\n";
  struct {
    const char* value;
    std::string message;
  } cases[] = {
      {"", unreadable},
      {"router1", unreadable},
      {"192.0.2", unreadable},
      {"192.0.2.1/33", unreadable},
      {"192.0.2.1/", unreadable},
      {"192.0.2.1/-1", unreadable},
      {"192.0.2.1 192.0.2.2", unreadable},
      {"2001:db8::1/129", unreadable},
      {"2001:db8::g", unreadable},
      {"192.0.2.1/24", "config file: exporter network 192.0.2.1/24 has bits set past its prefix length in line 4\n"},
      {"2001:db8::1/64", "config file: exporter network 2001:db8::1/64 has bits set past its prefix length in line 4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::istringstream in(REQUIRED + "exporter " + c.value + "\n");
    config_reading reading = read_config_stream(in, reader_flavor::tollflow);
    EXPECT_FALSE(reading.record);
    EXPECT_TRUE(has_message(reading, LOG_ERR, c.message));
  }
}

}  // namespace
