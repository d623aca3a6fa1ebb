/*
 * Feeds crafted IPv4 frames to decode_frame and compares the keys it gives. A table covers frame
 * types, header lengths, protocols and versions; a second one covers length fields of 0, for IPv6
 * too; a last test cuts three frames at every length. The frames come from the shared builder and
 * are copied into buffers of exactly the captured length. With 14 bytes of Ethernet and at least
 * 20 of IPv4 header, a key needs 34 captured bytes, and its size comes from the total length field
 * unless that is 0.
 */
#include "common/decode/frame_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "frame_builder.h"

namespace {

using frames::addr;
using frames::bytes;

// The key a frame should give, in the units of the test (dotted addresses).
struct expected_key {
  const char* src;
  const char* dst;
  uint8_t proto;
  // For ICMP these hold the type and the code, each times 256: type 3 with code 3 gives 768 and
  // 768.
  uint16_t srcport, dstport;
  uint32_t size;
};

struct decode_case {
  const char* what;
  bytes frame;
  std::optional<expected_key> key;  // nothing: not a readable IPv4 frame
};

// Decodes from a buffer of exactly the frame's length, so that the
// sanitizers see any read past it.
std::optional<traffic_key> decode_exact(const bytes& frame) {
  // An empty frame is passed as a null pointer with length 0. The wire length is set to the
  // captured length; the test of zero length fields needs the two to differ and so calls the
  // decoders itself.
  auto exact = std::make_unique<uint8_t[]>(frame.empty() ? 1 : frame.size());
  if (!frame.empty()) std::memcpy(exact.get(), frame.data(), frame.size());
  return decode_frame(frame.empty() ? nullptr : exact.get(), static_cast<uint32_t>(frame.size()),
                      static_cast<uint32_t>(frame.size()));
}

// Takes its bytes by value, so the shared tcp_frame stays as it was for the cases after it. The
// index counts from the start of the frame and must lie inside it: 12 and 13 are the type, 14 is
// version and header length, 20 and 21 are the fragment field.
bytes with_byte(bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}

TEST(FrameDecoder, FramesToKeys) {
  using namespace frames;
  // 14 + 20 + 20 = 54 bytes, the base of most cuts and changed bytes below; uncut, its size is 40.
  const bytes tcp_frame = ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1234, 80));
  // The ports are looked for behind the header length that the frame states. IHL 6 means 24 bytes
  // of header, so TCP gives 24 + 20 = 44 in all; cut at 14 + 22 the options aren't complete, and
  // the key has ports 0 but the full size of 24 + 8 = 32. IHL 15 means 60 bytes and puts the
  // transport header at 74, past a capture of 60. The fragment bytes 0x00 and 0xB9 state an offset
  // of 185 units, 1480 bytes, yet the key is the same as for the plain frame.
  const decode_case cases[] = {
      {"nothing captured", {}, {}},
      {"ARP", cut(ethernet(0x0806), 42), {}},
      {"IPv6", cut(ethernet(0x86DD), 60), {}},
      {"IEEE 802.3 length in the type field", cut(ethernet(0x0040), 60), {}},
      {"type 0x0801", with_byte(tcp_frame, 13, 0x01), {}},
      {"type 0x0000 with the IPv4 byte second", with_byte(tcp_frame, 12, 0x00), {}},
      {"Ethernet header alone", cut(tcp_frame, 14), {}},
      {"one byte short of the IPv4 header", cut(tcp_frame, 33), {}},
      {"IHL below 5", ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1, 2), 4), {}},
      {"IHL 0", ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1, 2), 0), {}},
      {"IPv4 header alone: readable, no ports", cut(tcp_frame, 34),
       expected_key{"10.0.0.1", "8.8.8.8", 6, 0, 0, 40}},
      {"TCP", tcp_frame, expected_key{"10.0.0.1", "8.8.8.8", 6, 1234, 80, 40}},
      {"UDP", ipv4("8.8.8.8", "10.0.0.1", 17, udp(53, 40000)),
       expected_key{"8.8.8.8", "10.0.0.1", 17, 53, 40000, 28}},
      {"IHL 6: the ports follow the option word", ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1234, 80), 6),
       expected_key{"10.0.0.1", "8.8.8.8", 6, 1234, 80, 44}},
      {"IHL 6 cut inside the options: ports 0",
       cut(ipv4("10.0.0.1", "8.8.8.8", 17, udp(1234, 80), 6), 14 + 22),
       expected_key{"10.0.0.1", "8.8.8.8", 17, 0, 0, 32}},
      {"IHL 15 within a 60-byte capture: no transport header",
       cut(ipv4("10.0.0.1", "8.8.8.8", 17, udp(1, 2), 15), 60),
       expected_key{"10.0.0.1", "8.8.8.8", 17, 0, 0, 68}},
      {"TCP header cut before its ports", cut(tcp_frame, 14 + 20 + 3),
       expected_key{"10.0.0.1", "8.8.8.8", 6, 0, 0, 40}},
      {"TCP header cut right after its ports", cut(tcp_frame, 14 + 20 + 4),
       expected_key{"10.0.0.1", "8.8.8.8", 6, 1234, 80, 40}},
      {"ICMP echo request: type and code times 256", ipv4("10.0.0.1", "8.8.8.8", 1, icmp(8, 0)),
       expected_key{"10.0.0.1", "8.8.8.8", 1, 2048, 0, 28}},
      {"ICMP port unreachable", ipv4("8.8.8.8", "10.0.0.1", 1, icmp(3, 3)),
       expected_key{"8.8.8.8", "10.0.0.1", 1, 768, 768, 28}},
      {"ICMP with only its type captured", cut(ipv4("10.0.0.1", "8.8.8.8", 1, icmp(8, 0)), 35),
       expected_key{"10.0.0.1", "8.8.8.8", 1, 0, 0, 28}},
      {"ICMP with type and code captured", cut(ipv4("10.0.0.1", "8.8.8.8", 1, icmp(8, 1)), 36),
       expected_key{"10.0.0.1", "8.8.8.8", 1, 2048, 256, 28}},
      {"another protocol: ports 0 whatever follows", ipv4("10.0.0.1", "8.8.8.8", 47, bytes(8, 0x77)),
       expected_key{"10.0.0.1", "8.8.8.8", 47, 0, 0, 28}},
      {"size is the IP total length, not the captured bytes",
       ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1234, 80), 5, 1500),
       expected_key{"10.0.0.1", "8.8.8.8", 6, 1234, 80, 1500}},
      {"the largest total length", ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1, 2), 5, 0xFFFF),
       expected_key{"10.0.0.1", "8.8.8.8", 6, 1, 2, 0xFFFF}},
      // Under the IPv4 type, only version 4 is IPv4.
      {"version 6 in an IPv4 frame", with_byte(tcp_frame, 14, 0x65), {}},
      {"version 0 in an IPv4 frame", with_byte(tcp_frame, 14, 0x05), {}},
      {"version 5 in an IPv4 frame", with_byte(tcp_frame, 14, 0x55), {}},
      {"version 15 with header length 15", with_byte(tcp_frame, 14, 0xFF), {}},
      {"version 4 with header length 15", cut(ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1, 2), 15), 74),
       expected_key{"10.0.0.1", "8.8.8.8", 6, 0, 0, 80}},
      // The fragment fields are not looked at.
      {"a later fragment gives its payload as ports",
       with_byte(with_byte(tcp_frame, 20, 0x00), 21, 0xB9),
       expected_key{"10.0.0.1", "8.8.8.8", 6, 1234, 80, 40}},
  };
  for (const decode_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<traffic_key> got = decode_exact(c.frame);
    // Stops the test at a mismatch, as the lines below read both values; a frame that is rightly
    // refused has nothing more to compare.
    ASSERT_EQ(got.has_value(), c.key.has_value());
    if (!got) continue;
    // The dotted text goes through addr, which gives the address in network byte order, as the key
    // holds it.
    EXPECT_EQ(got->src, addr(c.key->src));
    EXPECT_EQ(got->dst, addr(c.key->dst));
    EXPECT_EQ(got->proto, c.key->proto);
    EXPECT_EQ(got->srcport, c.key->srcport);
    EXPECT_EQ(got->dstport, c.key->dstport);
    EXPECT_EQ(got->size, c.key->size);
  }
}

// A length field of 0: an IPv4 total length, or an IPv6 payload length
// without a jumbogram's option, as a capture of the host's own traffic under
// segmentation offload shows them. The frame's length on the wire, less the
// Ethernet header, is the size, whole or cut by a snapshot of 128 bytes; a
// length field that says anything else keeps its word.
TEST(FrameDecoder, LengthFieldOfZeroTakesTheFrameLength) {
  using namespace frames;
  // The header says 0 and the frame is 2974 bytes long, so the size has to be 2974 - 14 = 2960,
  // far more than the headers alone would give.
  const bytes tso4 = pad(with_total_length(ipv4("10.0.0.1", "8.8.8.8", 6, tcp(40000, 443)), 0), 2974);
  const bytes tso4_options = pad(with_total_length(ipv4("10.0.0.1", "8.8.8.8", 17, udp(5, 6), 6), 0), 1514);
  const bytes tso6 = pad(ipv6("2001:db8:1::5", "2001:4860::8888", 6, tcp(40000, 443), 0), 6929);
  // The payload length is 0 here too, but the hop-by-hop option gives 70000. The option wins over
  // the frame's 200 bytes: 70000 + 40 = 70040.
  const bytes jumbo6 = pad(ipv6("2001:db8:1::5", "2001:4860::8888", 0, join({jumbo(6, 70000), tcp(1, 2)}), 0), 200);
  // This one and full6 state their length, 1500 in all. They show that neither a cut nor a longer
  // wire length changes a size that the header gives.
  const bytes full4 = pad(ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1, 2), 5, 1500), 1514);
  const bytes full6 = pad(ipv6("2001:db8:1::5", "2001:4860::8888", 6, tcp(1, 2), 1460), 1514);
  // A frame without payload, padded to Ethernet's minimum: no offload.
  const bytes empty6 = pad(ipv6("2001:db8:1::5", "2001:4860::8888", 59, {}, 0), 60);
  // One table for both decoders, with ipv6 choosing which is called. from_frame is what
  // size_from_frame must say: true only where the size was taken from the frame's length and not
  // from a header or the jumbo option. In the record with wire length 100 but 128 bytes captured,
  // the larger number counts: 128 - 14 = 114. The smallest IPv4 frame gives 60 - 14 = 46, padding
  // included, whereas the padded IPv6 frame that names no next header gives just its 40 bytes of
  // header.
  struct {
    const char* what;
    bytes frame;
    uint32_t caplen;  // 0: the whole frame
    uint32_t wirelen;
    bool ipv6;
    uint16_t srcport;
    uint64_t size;
    bool from_frame;
  } cases[] = {
      {"IPv4 total length 0, whole", tso4, 0, 2974, false, 40000, 2960, true},
      {"IPv4 total length 0, cut by the snapshot", tso4, 128, 2974, false, 40000, 2960, true},
      {"IPv4 total length 0, only its IP header captured", tso4, 34, 2974, false, 0, 2960, true},
      {"IPv4 total length 0 behind IP options", tso4_options, 128, 1514, false, 5, 1500, true},
      {"IPv4 total length 0 in a record that tells less than it holds", tso4, 128, 100, false, 40000, 114, true},
      {"IPv4 total length 0 in the smallest frame", pad(with_total_length(ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1, 2)), 0), 60), 0, 60,
       false, 1, 46, true},
      {"IPv4 total length given: kept", full4, 128, 1514, false, 1, 1500, false},
      {"IPv4 total length given, a longer frame on the wire: kept", full4, 128, 9000, false, 1, 1500, false},
      {"IPv6 payload length 0, whole", tso6, 0, 6929, true, 40000, 6915, true},
      {"IPv6 payload length 0, cut by the snapshot", tso6, 128, 6929, true, 40000, 6915, true},
      {"IPv6 payload length 0, only its header captured", tso6, 54, 6929, true, 0, 6915, true},
      {"IPv6 payload length 0 with a jumbo option: the option's", jumbo6, 128, 200, true, 1, 70040, false},
      {"IPv6 payload length 0 in a padded frame without payload", empty6, 0, 60, true, 0, 40, false},
      {"IPv6 payload length given: kept", full6, 128, 1514, true, 1, 1500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the captured bytes are cut; the wire length still goes to the decoder as the table has
    // it, as with a capture made under a snapshot limit.
    const bytes captured = c.caplen ? cut(c.frame, c.caplen) : c.frame;
    // A heap buffer of exactly the captured length, so a read guided by the longer wire length
    // would run past its end and show under a sanitizer.
    auto exact = std::make_unique<uint8_t[]>(captured.size());
    std::memcpy(exact.get(), captured.data(), captured.size());
    const auto caplen = static_cast<uint32_t>(captured.size());
    if (c.ipv6) {
      const std::optional<traffic_key6> key = decode_frame6(exact.get(), caplen, c.wirelen);
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(key->srcport, c.srcport);
      EXPECT_EQ(key->size, c.size);
      // Checked beside the size, because the number alone doesn't tell where it came from.
      EXPECT_EQ(key->size_from_frame, c.from_frame);
    } else {
      const std::optional<traffic_key> key = decode_frame(exact.get(), caplen, c.wirelen);
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(key->srcport, c.srcport);
      EXPECT_EQ(key->size, c.size);
      EXPECT_EQ(key->size_from_frame, c.from_frame);
    }
  }
}

// Every cut of a few frames, each in a buffer of exactly its length: the key
// exists from the end of the IPv4 header on, and the ports from the end of
// the bytes that carry them.
TEST(FrameDecoder, EveryCutOfAFrame) {
  using namespace frames;
  // ports_from is 14 bytes of Ethernet, the IP header and the bytes that carry the ports. For TCP
  // that is 14 + 20 + 4 = 38; for UDP behind two option words 14 + 28 + 4 = 46; for ICMP, where
  // type and code are one byte each, 14 + 20 + 2 = 36.
  struct {
    const char* what;
    bytes frame;
    size_t ports_from;  // captured length from which the ports are read
    uint16_t srcport, dstport;
  } cases[] = {
      {"TCP", ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1234, 80)), 38, 1234, 80},
      {"UDP behind two option words", ipv4("10.0.0.1", "8.8.8.8", 17, udp(53, 54), 7), 46, 53, 54},
      {"ICMP", ipv4("10.0.0.1", "8.8.8.8", 1, icmp(11, 1)), 36, 11 * 256, 256},
  };
  for (const auto& c : cases) {
    // The full length is included, so the loop ends with the frame uncut.
    for (size_t length = 0; length <= c.frame.size(); ++length) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << length << " bytes");
      const std::optional<traffic_key> got = decode_exact(cut(c.frame, length));
      ASSERT_EQ(got.has_value(), length >= 34);
      if (!got) continue;
      // Both ports come together or not at all: at 37 bytes the TCP source port is already
      // complete, yet both are expected to be 0.
      const bool ports = length >= c.ports_from;
      EXPECT_EQ(got->srcport, ports ? c.srcport : 0);
      EXPECT_EQ(got->dstport, ports ? c.dstport : 0);
      // Each cut must give the full frame's size, because it is read from the header: the TCP
      // frame says 54 - 14 = 40 even with only 34 bytes captured.
      EXPECT_EQ(got->size, c.frame.size() - 14);
    }
  }
}

}  // namespace
