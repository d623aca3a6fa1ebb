// The exporter list at the socket's edge: which sources are read, the count
// of the others, and the log of them, throttled per source and per minute
// so that a flood from many addresses gives a summary line, not a line each.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "netflow/exporter_filter.h"

namespace {

exporter_address source(const char* text) {
  uint32_t v4;
  if (inet_pton(AF_INET, text, &v4) == 1) return exporter_address(v4);
  ipv6_address a;
  EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes), 1) << text;
  return exporter_address(a);
}

ipv6_network network(const char* text, int prefix) {
  ipv6_network net;
  net.number = source(text).bytes;
  net.prefix = prefix;
  net.mask = ipv6_prefix_mask(prefix);
  return net;
}

std::string line_for(const char* from) {
  return std::string("datagram from ") + from +
         " not read: no exporter line lists it (counted; logged once an hour per address)";
}

size_t count_lines(const nf_test::log_capture& log, const std::string& start) {
  size_t n = 0;
  for (const auto& l : log.lines) n += l.priority == LOG_WARNING && l.text.rfind(start, 0) == 0;
  return n;
}

TEST(exporter_filter, TheListDecidesWhichSourcesAreRead) {
  const std::vector<ipv6_network> list = {network("192.0.2.1", 128), network("198.51.100.0", 96 + 24),
                                          network("2001:db8::", 32)};
  struct {
    const char* from;
    bool read;
  } cases[] = {{"192.0.2.1", true},        {"192.0.2.2", false},  {"198.51.100.9", true},
               {"198.51.101.9", false},     {"2001:db8:5::1", true}, {"2001:db9::1", false},
               {"::ffff:192.0.2.1", true},  {"::192.0.2.1", false}};
  auto filter = std::make_unique<exporter_filter>();
  uint64_t turned_away = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(filter->admits(source(c.from), list, 1000), c.read);
    turned_away += !c.read;
    // Without a list every source is read.
    EXPECT_TRUE(filter->admits(source(c.from), {}, 1000));
  }
  EXPECT_EQ(filter->unlisted(), turned_away);
}

TEST(exporter_filter, ASourceIsLoggedOnceAnHour) {
  nf_test::log_capture log;
  const std::vector<ipv6_network> list = {network("192.0.2.1", 128)};
  auto filter = std::make_unique<exporter_filter>();
  time_t t = 5000;
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(filter->admits(source("203.0.113.5"), list, t));
  EXPECT_FALSE(filter->admits(source("2001:db8::66"), list, t));
  EXPECT_TRUE(log.lines.empty());  // the datagram path writes nothing
  filter->report(t);
  EXPECT_TRUE(log.has(LOG_WARNING, line_for("203.0.113.5")));
  EXPECT_TRUE(log.has(LOG_WARNING, line_for("2001:db8::66")));
  EXPECT_EQ(log.lines.size(), 2u);
  // Within the hour: counted, not logged again, and no summary for them.
  for (t = 5001; t < 5000 + exporter_filter::SOURCE_LOG_INTERVAL; t += 30) {
    EXPECT_FALSE(filter->admits(source("203.0.113.5"), list, t));
    filter->report(t);
  }
  EXPECT_EQ(log.lines.size(), 2u);
  EXPECT_FALSE(filter->admits(source("203.0.113.5"), list, 5000 + exporter_filter::SOURCE_LOG_INTERVAL));
  filter->report(5000 + exporter_filter::SOURCE_LOG_INTERVAL);
  EXPECT_EQ(count_lines(log, line_for("203.0.113.5")), 2u);
  EXPECT_EQ(filter->unlisted(), 1001u + (exporter_filter::SOURCE_LOG_INTERVAL - 1 + 29) / 30 + 1);
}

TEST(exporter_filter, AFloodFromManyAddressesGivesASummaryLineAMinute) {
  nf_test::log_capture log;
  const std::vector<ipv6_network> list = {network("192.0.2.1", 128)};
  auto filter = std::make_unique<exporter_filter>();
  // 200,000 addresses over three minutes, reported every second as the tick
  // does; then the same addresses once more.
  constexpr uint32_t SOURCES = 200000;
  constexpr time_t START = 10000, SECONDS = 180;
  for (uint32_t n = 0; n < 2 * SOURCES; ++n) {
    const time_t t = START + static_cast<time_t>(n % SOURCES) * SECONDS / SOURCES + (n >= SOURCES ? SECONDS : 0);
    ASSERT_FALSE(filter->admits(exporter_address(htonl(0x0B000000u + n % SOURCES)), list, t));
    if (n + 1 == 2 * SOURCES || t != START + static_cast<time_t>((n + 1) % SOURCES) * SECONDS / SOURCES +
                                         (n + 1 >= SOURCES ? SECONDS : 0))
      filter->report(t);
  }
  filter->report(START + 2 * SECONDS + exporter_filter::SUMMARY_INTERVAL);
  EXPECT_EQ(filter->unlisted(), 2u * SOURCES);
  const size_t one_by_one = count_lines(log, "datagram from ");
  const size_t summaries = count_lines(log, "datagrams from unlisted exporters not read in the last minute: ");
  const size_t minutes = 2 * SECONDS / exporter_filter::SUMMARY_INTERVAL + 1;
  EXPECT_LE(one_by_one, minutes * exporter_filter::SOURCE_LINES_PER_MINUTE);
  EXPECT_GE(one_by_one, exporter_filter::SOURCE_LINES_PER_MINUTE);
  EXPECT_LE(summaries, minutes);
  EXPECT_GE(summaries, minutes - 1);
  EXPECT_EQ(log.lines.size(), one_by_one + summaries);
  // The summaries and the lines account for every datagram turned away: a
  // source logged one by one sent one or two.
  uint64_t summed = 0;
  for (const auto& l : log.lines) {
    unsigned long long n = 0;
    if (sscanf(l.text.c_str(), "datagrams from unlisted exporters not read in the last minute: %llu", &n) == 1)
      summed += n;
  }
  EXPECT_LE(summed + one_by_one, 2u * SOURCES);
  EXPECT_GE(summed + 2 * one_by_one, 2u * SOURCES);
  EXPECT_TRUE(log.lines.back().text.find(" from addresses not logged one by one (for example 11.") != std::string::npos)
      << log.lines.back().text;
}

TEST(exporter_filter, WithoutAListTheStartWarns) {
  nf_test::log_capture log;
  warn_without_exporter_list(7223);
  EXPECT_TRUE(log.has(LOG_WARNING, "no exporter list: any host that reaches port 7223 is billed"));
}

}  // namespace
