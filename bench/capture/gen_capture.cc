// Writes a deterministic capture of Ethernet II frames (snapshot length 128)
// for the capture benchmark, in one of two shapes:
//   uniform  host pairs drawn uniformly: subscribers of 10.0.0.0/8 with
//            remote hosts anywhere, every pair as likely as any other;
//   isp      a /16 of subscribers (10.20.0.0/16) talking mostly to a few
//            hundred popular remote hosts, so that many records share one
//            of the 4096 buckets of the traffic table;
//   scan     a scan of the served networks: every two frames (one each way)
//            a host pair not seen before, subscribers counted up through
//            10.0.0.0/8 against 4096 remote hosts, so FRAMES / 2 records;
//   pairs    PAIRS host pairs of the scan's kind, each visited once a round
//            in a new random order, rounds until FRAMES: a table that holds
//            PAIRS records, each found again after all the others.
// Both directions, TCP and UDP with some ICMP, IP total lengths from 40 to
// 1500 bytes, timestamps evenly spread at the given rate.
//
//   gen_capture SHAPE FRAMES FILE [FRAMES_PER_SECOND [PAIRS]]
// (the scan shape is written in order, not in bursts of random pairs).
//
// It prints the truth tolleth's text log must add up to, under a
// configuration that serves 10.0.0.0/8 with the alternation on (every
// second frame registered, the second first), on one line:
//   frames F registered R bytes B bytesout O records N
// bytes and bytesout are the IP total lengths registered towards and from
// the served network, records the distinct host pairs and protocols among
// the registered frames.
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_set>
#include <string>
#include <vector>

namespace {

constexpr int SNAPLEN = 128;
constexpr long START = 1704067200;  // 2024-01-01 00:00:00 UTC

struct pair {
  uint32_t local;   // host order
  uint32_t remote;  // host order
  uint8_t proto;
  uint16_t local_port, remote_port;
};

uint32_t public_address(std::mt19937_64& rng) {
  for (;;) {
    uint32_t a = static_cast<uint32_t>(rng());
    uint8_t first = static_cast<uint8_t>(a >> 24);
    if (first == 0 || first == 10 || first == 127 || first >= 224) continue;
    return a;
  }
}

uint8_t protocol(std::mt19937_64& rng) {
  unsigned r = rng() % 100;
  return r < 70 ? 6 : r < 97 ? 17 : 1;
}

pair make_pair(uint32_t local, uint32_t remote, std::mt19937_64& rng) {
  pair p{local, remote, protocol(rng), static_cast<uint16_t>(1024 + rng() % 60000),
         static_cast<uint16_t>(rng() % 2 ? 443 : 80)};
  if (p.proto == 17) p.remote_port = 53;
  return p;
}

std::vector<pair> uniform_pairs(std::mt19937_64& rng) {
  std::vector<pair> pairs;
  for (int i = 0; i < 20000; ++i)
    pairs.push_back(make_pair(0x0A000000u | (rng() & 0xFFFFFFu), public_address(rng), rng));
  return pairs;
}

// 300 popular remote hosts take 90% of the pairs, Zipf-like; the rest go
// anywhere. 20,000 active subscribers of the /16, ten conversations each.
std::vector<pair> isp_pairs(std::mt19937_64& rng) {
  std::vector<uint32_t> popular;
  for (int i = 0; i < 300; ++i) popular.push_back(public_address(rng));
  std::vector<double> weights;
  for (int i = 0; i < 300; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  std::vector<pair> pairs;
  for (int s = 0; s < 20000; ++s) {
    uint32_t local = 0x0A140000u | (rng() & 0xFFFFu);
    for (int k = 0; k < 10; ++k) {
      uint32_t remote = rng() % 10 < 9 ? popular[pick(rng)] : public_address(rng);
      pairs.push_back(make_pair(local, remote, rng));
    }
  }
  return pairs;
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// Builds the frame into out; returns the captured length.
int build_frame(const pair& c, bool outgoing, uint16_t tot_len, uint8_t* out) {
  std::memset(out, 0, SNAPLEN);
  const uint8_t macs[12] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
  std::memcpy(out, macs, 12);
  put16(out + 12, 0x0800);
  uint8_t* ip = out + 14;
  ip[0] = 0x45;
  put16(ip + 2, tot_len);
  ip[8] = 64;
  ip[9] = c.proto;
  put32(ip + 12, outgoing ? c.local : c.remote);
  put32(ip + 16, outgoing ? c.remote : c.local);
  uint8_t* l4 = ip + 20;
  if (c.proto == 1) {
    l4[0] = outgoing ? 8 : 0;
  } else {
    put16(l4, outgoing ? c.local_port : c.remote_port);
    put16(l4 + 2, outgoing ? c.remote_port : c.local_port);
    if (c.proto == 6) l4[12] = 0x50;
    if (c.proto == 17) put16(l4 + 4, static_cast<uint16_t>(tot_len - 20));
  }
  int wire = 14 + tot_len;
  if (wire < 60) wire = 60;
  return wire;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: %s uniform|isp|scan|pairs FRAMES FILE [FRAMES_PER_SECOND [PAIRS]]\n", argv[0]);
    return 2;
  }
  const std::string shape = argv[1];
  const long frames = std::strtol(argv[2], nullptr, 10);
  const long rate = argc >= 5 ? std::strtol(argv[4], nullptr, 10) : 5000;
  const long pair_count = argc == 6 ? std::strtol(argv[5], nullptr, 10) : 0;
  if ((shape != "uniform" && shape != "isp" && shape != "scan" && shape != "pairs") || frames <= 0 ||
      rate <= 0 || (shape == "pairs") != (pair_count > 0) || pair_count > 0xFFFFFF) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  std::mt19937_64 rng(shape == "uniform" ? 1 : 2);
  std::vector<pair> pairs;
  if (shape == "uniform") pairs = uniform_pairs(rng);
  if (shape == "isp") pairs = isp_pairs(rng);

  pcap_t* dead = pcap_open_dead(DLT_EN10MB, SNAPLEN);
  pcap_dumper_t* out = pcap_dump_open(dead, argv[3]);
  if (out == nullptr) {
    std::fprintf(stderr, "%s\n", pcap_geterr(dead));
    return 1;
  }
  uint8_t frame[SNAPLEN];
  long written = 0;
  uint64_t registered = 0, bytes = 0, bytesout = 0;
  std::unordered_set<uint64_t> records;
  // Every frame is IPv4 between a served and a remote host; the frames at
  // odd places (counted from 0) are registered.
  auto account = [&](const pair& c, bool outgoing, uint16_t tot_len) {
    if (written % 2 == 0) return;
    ++registered;
    (outgoing ? bytesout : bytes) += tot_len;
    // The served host lies in 10.0.0.0/8: its low 24 bits tell it.
    records.insert(static_cast<uint64_t>(c.local & 0xFFFFFFu) << 40 | static_cast<uint64_t>(c.remote) << 8 | c.proto);
  };
  auto dump = [&](const uint8_t* data, int wire) {
    struct pcap_pkthdr h {};
    long usec = written * 1000000L / rate;
    h.ts.tv_sec = START + usec / 1000000L;
    h.ts.tv_usec = usec % 1000000L;
    h.len = static_cast<bpf_u_int32>(wire);
    h.caplen = static_cast<bpf_u_int32>(wire < SNAPLEN ? wire : SNAPLEN);
    pcap_dump(reinterpret_cast<u_char*>(out), &h, data);
  };
  // A scan: pair k is subscriber k of 10.0.0.0/8 (from 10.0.0.1 on) with
  // remote host k mod 4096 of 100.64.0.0/10 (distinct pairs for 16 M
  // subscribers). Two frames a pair: the alternation counts one of them.
  for (long k = 0; shape == "scan" && written < frames; ++k) {
    pair c{0x0A000000u | static_cast<uint32_t>((k + 1) & 0xFFFFFF), 0x64400000u | static_cast<uint32_t>(k % 4096),
           6, static_cast<uint16_t>(1024 + k % 60000), 80};
    for (int b = 0; b < 2 && written < frames; ++b, ++written) {
      const uint16_t tot_len = static_cast<uint16_t>(40 + k % 1400);
      account(c, b == 0, tot_len);
      dump(frame, build_frame(c, b == 0, tot_len, frame));
    }
  }
  // Rounds over the same pairs, each in a new order; the direction and the
  // size are drawn for every frame.
  std::vector<uint32_t> order(static_cast<size_t>(pair_count));
  for (long k = 0; k < pair_count; ++k) order[static_cast<size_t>(k)] = static_cast<uint32_t>(k);
  while (shape == "pairs" && written < frames) {
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i = 0; i < order.size() && written < frames; ++i, ++written) {
      const uint32_t k = order[i];
      pair c{0x0A000000u | (k + 1), 0x64400000u | (k % 4096), 6, static_cast<uint16_t>(1024 + k % 60000), 80};
      const bool outgoing = rng() % 3 != 0;
      const uint16_t tot_len = static_cast<uint16_t>(40 + rng() % 1461);
      account(c, outgoing, tot_len);
      dump(frame, build_frame(c, outgoing, tot_len, frame));
    }
  }
  // Traffic comes in bursts of a conversation: a pair is picked, then sends
  // a few frames in both directions.
  while ((shape == "uniform" || shape == "isp") && written < frames) {
    const pair& c = pairs[rng() % pairs.size()];
    int burst = 1 + static_cast<int>(rng() % 6);
    for (int b = 0; b < burst && written < frames; ++b, ++written) {
      bool outgoing = rng() % 3 != 0;
      uint16_t tot_len = static_cast<uint16_t>(c.proto == 6 && outgoing ? 40 + rng() % 100
                                                                         : 40 + rng() % 1461);
      account(c, outgoing, tot_len);
      dump(frame, build_frame(c, outgoing, tot_len, frame));
    }
  }
  pcap_dump_close(out);
  pcap_close(dead);
  std::printf("frames %ld registered %llu bytes %llu bytesout %llu records %zu\n", written,
              static_cast<unsigned long long>(registered), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(bytesout), records.size());
  return 0;
}
