/*
 * Feeds crafted IPv6 frames to decode_frame6 and compares the keys it gives. The local frame()
 * fixes the two addresses, so a case varies only the headers, the lengths and the cut. One test
 * runs a table of cases, one cuts a single chain at every length, and the last checks how the
 * frame type is told. The offsets come from 14 bytes of Ethernet and 40 of IPv6 header: a key
 * needs 54 captured bytes, and the expected size is 40 plus the payload.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "common/decode/frame_decoder.h"
#include "frame_builder.h"

namespace {

using frames::bytes;

// The text must be a valid address, because the result of inet_pton isn't looked at.
ipv6_address addr6(const char* text) {
  ipv6_address a;
  inet_pton(AF_INET6, text, a.bytes);
  return a;
}

// Holds no addresses, since frame() gives every readable case the same pair. The size has 64 bits
// because the largest jumbo length plus the header, 0xFFFFFFFF + 40, doesn't fit in 32.
struct expected_key6 {
  uint8_t proto;
  uint16_t srcport, dstport;
  uint64_t size;
};

// Decodes from a buffer of exactly the frame's length, so that the
// sanitizers see any read past it.
std::optional<traffic_key6> decode_exact(const bytes& frame) {
  // An empty frame still gets one byte of storage, but the decoder is handed a null pointer and
  // length 0. The captured length is also passed as the wire length, so a cut frame looks like a
  // short one.
  auto exact = std::make_unique<uint8_t[]>(frame.empty() ? 1 : frame.size());
  if (!frame.empty()) std::memcpy(exact.get(), frame.data(), frame.size());
  return decode_frame6(frame.empty() ? nullptr : exact.get(), static_cast<uint32_t>(frame.size()),
                       static_cast<uint32_t>(frame.size()));
}

constexpr uint8_t HBH = 0, ROUTING = 43, FRAGMENT = 44, DSTOPTS = 60, TCP = 6, UDP = 17, ICMPV6 = 58;

// Payload length -1 lets the builder put in the real length of after; 0 and other values go into
// the header as given, even when they disagree with the bytes.
bytes frame(uint8_t next, const bytes& after, int payload_length = -1) {
  return frames::ipv6("2001:db8:1::5", "2001:4860::8888", next, after, payload_length);
}

TEST(FrameDecoder6, FramesToKeys) {
  using namespace frames;
  struct decode_case {
    const char* what;
    bytes frame;
    std::optional<expected_key6> key;  // nothing: not a readable IPv6 frame
  };
  // Destination options headers, the last naming TCP.
  auto options_chain = [](int n) {
    // Gives n headers of 8 bytes: for n = 3 the first two name DSTOPTS and the third TCP. The IPv6
    // header itself must name DSTOPTS for the chain to start. Eight such headers are walked; with
    // nine the walk stops before the last, and the key keeps DSTOPTS and ports 0.
    bytes b;
    for (int i = 1; i < n; ++i) b = join({b, extension(DSTOPTS)});
    return join({b, extension(TCP)});
  };
  // Starts with the hop-by-hop header, as the IPv6 header names HBH; each part names the kind of
  // the next one. The parts are 8, 16, 8, 8 and 20 bytes long, so the expected size is 40 + 60 =
  // 100. The fragment has offset 0, so the walk goes on through it to the ports.
  const bytes all_four =
      join({extension(ROUTING), extension(FRAGMENT, 1), fragment(DSTOPTS, 0, true), extension(TCP), tcp(443, 5000)});
  // Sizes follow the payload length and not the cut: TCP gives 40 + 20 = 60, and 8 bytes of
  // extension make it 68. In the case cut at 70 bytes, an 80-byte header has only 16 captured; its
  // first byte already names TCP, so the key says TCP with ports 0 and size 40 + 80 + 20 = 140.
  // Cut at 63, only one byte of the second header is there, and the key stays at DSTOPTS. A
  // payload length of 2 ends before the four port bytes, so both ports are 0 and the size is 42.
  const decode_case cases[] = {
      {"nothing captured", {}, {}},
      {"one byte short of the IPv6 header", cut(frame(TCP, tcp(1, 2)), 53), {}},
      {"IPv4 type", cut(ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1, 2)), 54), {}},
      {"version 4 in an IPv6 frame", [] {
         bytes b = frame(TCP, tcp(1, 2));
         // Byte 14 is the first after the Ethernet header, with the version in its upper half. The
         // frame type still says IPv6, so the version alone must refuse it.
         b[14] = 0x45;
         return b;
       }(), {}},
      {"IPv6 header alone: readable, no ports", cut(frame(TCP, tcp(1234, 80)), 54), expected_key6{TCP, 0, 0, 60}},
      {"TCP", frame(TCP, tcp(1234, 80)), expected_key6{TCP, 1234, 80, 60}},
      {"UDP", frame(UDP, udp(53, 40000)), expected_key6{UDP, 53, 40000, 48}},
      {"ICMPv6 echo request: type and code times 256", frame(ICMPV6, icmp(128, 0)),
       expected_key6{ICMPV6, 128 * 256, 0, 48}},
      {"ICMPv6 with only its type captured", cut(frame(ICMPV6, icmp(1, 4)), 55), expected_key6{ICMPV6, 0, 0, 48}},
      {"hop-by-hop, then TCP", frame(HBH, join({extension(TCP), tcp(1234, 80)})), expected_key6{TCP, 1234, 80, 68}},
      {"routing, then UDP", frame(ROUTING, join({extension(UDP, 2), udp(500, 4500)})),
       expected_key6{UDP, 500, 4500, 72}},
      {"destination options, then TCP", frame(DSTOPTS, join({extension(TCP), tcp(22, 6000)})),
       expected_key6{TCP, 22, 6000, 68}},
      {"every kind in one chain", frame(HBH, all_four), expected_key6{TCP, 443, 5000, 40 + all_four.size()}},
      {"first fragment: ports from its transport header", frame(FRAGMENT, join({fragment(UDP, 0, true), udp(53, 53)})),
       expected_key6{UDP, 53, 53, 56}},
      {"later fragment: the protocol it names, ports 0",
       frame(FRAGMENT, join({fragment(UDP, 185, false), udp(53, 53)})), expected_key6{UDP, 0, 0, 56}},
      {"later fragment behind hop-by-hop", frame(HBH, join({extension(FRAGMENT), fragment(TCP, 1, true), tcp(1, 2)})),
       expected_key6{TCP, 0, 0, 76}},
      {"a header that runs past the capture names the next one", cut(frame(HBH, join({extension(TCP, 9), tcp(1, 2)})), 70),
       expected_key6{TCP, 0, 0, 140}},
      {"a chain cut inside its second header", cut(frame(HBH, join({extension(DSTOPTS), extension(TCP), tcp(1, 2)})), 63),
       expected_key6{DSTOPTS, 0, 0, 76}},
      {"a fragment header cut short", cut(frame(FRAGMENT, join({fragment(TCP, 0, true), tcp(1, 2)})), 61),
       expected_key6{FRAGMENT, 0, 0, 68}},
      {"more extension headers than walked", frame(DSTOPTS, join({options_chain(9), tcp(1, 2)})),
       expected_key6{DSTOPTS, 0, 0, 40 + 72 + 20}},
      {"eight extension headers are walked", frame(DSTOPTS, join({options_chain(8), tcp(1, 2)})),
       expected_key6{TCP, 1, 2, 40 + 64 + 20}},
      {"jumbo payload length from the hop-by-hop option", frame(HBH, join({jumbo(TCP, 0x12345), tcp(1, 2)}), 0),
       expected_key6{TCP, 1, 2, 0x12345 + 40}},
      {"the largest jumbo payload length does not wrap", frame(HBH, join({jumbo(UDP, 0xFFFFFFFFu), udp(1, 2)}), 0),
       expected_key6{UDP, 1, 2, 0xFFFFFFFFull + 40}},
      {"jumbo option outside a jumbogram is not looked at", frame(HBH, join({jumbo(TCP, 0x12345), tcp(1, 2)})),
       expected_key6{TCP, 1, 2, 68}},
      {"payload length 0 without a jumbo option: the frame's length", frame(TCP, tcp(7, 8), 0),
       expected_key6{TCP, 7, 8, 60}},
      {"payload length 0 in a frame of the header alone", frame(59, {}, 0), expected_key6{59, 0, 0, 40}},
      {"size is the payload length, not the captured bytes", frame(TCP, tcp(1234, 80), 1460),
       expected_key6{TCP, 1234, 80, 1500}},
      {"an extension header past the payload length", frame(HBH, join({extension(TCP, 1), tcp(1, 2)}), 8), {}},
      {"ports past the payload length are padding, not ports", frame(TCP, tcp(1, 2), 2), expected_key6{TCP, 0, 0, 42}},
      {"no next header", frame(59, bytes(8, 0x77)), expected_key6{59, 0, 0, 48}},
      {"ESP: ports 0 whatever follows", frame(50, bytes(16, 0x77)), expected_key6{50, 0, 0, 56}},
  };
  for (const decode_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<traffic_key6> got = decode_exact(c.frame);
    // Fatal on purpose: the lines below read both optionals and need them to agree. The continue
    // then skips the cases where both are empty.
    ASSERT_EQ(got.has_value(), c.key.has_value());
    if (!got) continue;
    EXPECT_EQ(got->src, addr6("2001:db8:1::5"));
    EXPECT_EQ(got->dst, addr6("2001:4860::8888"));
    EXPECT_EQ(got->proto, c.key->proto);
    EXPECT_EQ(got->srcport, c.key->srcport);
    EXPECT_EQ(got->dstport, c.key->dstport);
    EXPECT_EQ(got->size, c.key->size);
  }
}

// Every cut of a chain, each in a buffer of exactly its length: the key
// exists from the end of the IPv6 header on; the protocol is the header the
// walk could not pass, until the transport header is reached.
TEST(FrameDecoder6, EveryCutOfAChain) {
  using namespace frames;
  // The frame is 14 + 40 + 8 + 8 + 20 = 90 bytes: hop-by-hop starts at 54, the fragment header at
  // 62, TCP at 70.
  const bytes f = frame(HBH, join({extension(FRAGMENT), fragment(TCP, 0, false), tcp(1234, 80)}));
  // Runs up to and including the full size, so the uncut frame is tested as well.
  for (size_t length = 0; length <= f.size(); ++length) {
    SCOPED_TRACE(testing::Message() << length << " bytes");
    const std::optional<traffic_key6> got = decode_exact(cut(f, length));
    ASSERT_EQ(got.has_value(), length >= 54);
    if (!got) continue;
    // At 56 bytes the first two of the hop-by-hop header are in, enough to name the next one. The
    // fragment header counts only when whole, at 62 + 8 = 70, and the ports need four bytes more,
    // at 74.
    const uint8_t proto = length < 56 ? HBH : length < 70 ? FRAGMENT : TCP;
    EXPECT_EQ(got->proto, proto);
    EXPECT_EQ(got->srcport, length >= 74 ? 1234 : 0);
    EXPECT_EQ(got->dstport, length >= 74 ? 80 : 0);
    // Stays 76 for every cut, since it comes from the payload length in the header.
    EXPECT_EQ(got->size, f.size() - 14);
  }
}

TEST(FrameDecoder6, OnlyTheIPv6TypeIsIPv6) {
  using namespace frames;
  // The type is in bytes 12 and 13, so 14 bytes are the least that can be judged; with 13 its
  // second byte is missing and the answer must be no. The temporary frame lives to the end of the
  // statement, so the pointer from data() holds during the call.
  EXPECT_TRUE(ipv6_frame_type(frame(TCP, tcp(1, 2)).data(), 14));
  EXPECT_FALSE(ipv6_frame_type(frame(TCP, tcp(1, 2)).data(), 13));
  EXPECT_FALSE(ipv6_frame_type(ethernet(0x0800).data(), 14));
  EXPECT_FALSE(ipv6_frame_type(ethernet(0x86DE).data(), 14));
  // The IPv4 decoder still reads none of it.
  EXPECT_FALSE(decode_frame(frame(TCP, tcp(1, 2)).data(), 74, 74).has_value());
}

}  // namespace
