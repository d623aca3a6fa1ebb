// Sends NetFlow datagrams of 30 records each (or sFlow datagrams of 10
// samples) to 127.0.0.1 at a chosen rate of records per second, with valid
// sequence numbers, for a while; then prints how many records went out and
// the sum of their byte totals. Each record carries one packet, so a
// collector's packet total is its record count, and its billed bytes, in and
// out, sum to the octets printed.
//
//   nf5_gen PORT RECORDS_PER_SECOND SECONDS [HOST_PAIRS [ENGINE_ID [VERSION [FIRST_PAIR]]]]
//
// The flows cycle through HOST_PAIRS pairs numbered from FIRST_PAIR (0 by
// default): generators given apart ranges send apart pairs, so that a run as
// long as one cycle fills a collector's table with new pairs only, record
// after record.
//
// VERSION 5 (the default), 9 or 10 (IPFIX). v9 and IPFIX datagrams carry
// the same flows in the record layout softflowd exports (42 bytes: addresses,
// first and last switched, bytes, packets, interfaces, direction, end
// reason, ports, protocol, flags, IP version, TOS), with the template in the
// first datagram and again in every twentieth, as exporters refresh theirs.
// VERSION sflow sends sFlow v5 from agent 127.0.0.1: each sample a flow
// sample (format 1) of data source 1 at sampling rate 1, holding one raw
// packet header record (Ethernet, 54 bytes captured: MACs, IPv4, the TCP or
// UDP ports) of the same flow, the IP total length its byte total, the
// datagram 28 + 10 * 120 bytes as an agent fills it.
// Several generators at once use different engine ids (v9 source ids, IPFIX
// domains, sFlow sub-agents), so that each keeps a sequence of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int RECORDS = 30;
constexpr size_t DATAGRAM = 24 + 48 * RECORDS;  // the largest of them all
constexpr unsigned BURST = 32;
constexpr unsigned TEMPLATE_EVERY = 20;
constexpr uint16_t TEMPLATE_ID = 1024;
// softflowd's IPv4 template: element, length.
constexpr uint16_t TEMPLATE[][2] = {{8, 4}, {12, 4}, {22, 4}, {21, 4}, {1, 4}, {2, 4}, {10, 4}, {14, 4},
                                    {61, 1}, {136, 1}, {7, 2}, {11, 2}, {4, 1}, {6, 1}, {60, 1}, {5, 1}};
constexpr size_t FIELDS = sizeof TEMPLATE / sizeof TEMPLATE[0];
constexpr size_t RECORD_42 = 42;
static_assert(20 + 8 + 4 * FIELDS + 4 + RECORD_42 * RECORDS <= DATAGRAM);
// sFlow: the datagram header with an IPv4 agent, then each flow sample: its
// tag and length, 8 words, and one raw header record: tag, length, 4 words
// and the captured bytes padded to 4.
constexpr int SAMPLES = 10;
constexpr size_t SFLOW_HEADER = 28;
constexpr size_t CAPTURED = 14 + 20 + 20;
constexpr size_t RAW_RECORD = 8 + 16 + (CAPTURED + 3) / 4 * 4;
constexpr size_t SAMPLE = 8 + 32 + RAW_RECORD;
static_assert(SFLOW_HEADER + SAMPLE * SAMPLES <= DATAGRAM);

void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// The byte totals of flows [0, flows): what the records built for them
// carry. The flows are numbered in the order sent, and a burst not sent
// takes its numbers back, so the first flows are the ones that went out.
uint64_t octets_of(uint64_t flows, uint32_t pairs, uint32_t first) {
  uint64_t cycle = 0, part = 0;
  for (uint32_t n = 0; n < pairs; ++n) {
    const uint32_t pair = first + n;
    cycle += 64 + pair % 1400;
    if (n < flows % pairs) part += 64 + pair % 1400;
  }
  return flows / pairs * cycle + part;
}

double seconds_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Builds datagram number of a v9 or IPFIX export into d; returns its length.
size_t template_datagram(unsigned char* d, int version, uint64_t number, uint32_t sequence, unsigned char domain,
                         uint32_t uptime, uint64_t flow_number, uint32_t pairs, uint32_t first) {
  size_t at;
  if (version == 9) {
    put16(d, 9);
    put32(d + 4, uptime);
    put32(d + 8, static_cast<uint32_t>(time(nullptr)));
    put32(d + 12, sequence);
    put32(d + 16, domain);
    at = 20;
  } else {
    put16(d, 10);
    put32(d + 4, static_cast<uint32_t>(time(nullptr)));
    put32(d + 8, sequence);
    put32(d + 12, domain);
    at = 16;
  }
  // v9 counts the records of every flowset, the template among them.
  uint16_t records = RECORDS;
  if (number % TEMPLATE_EVERY == 0) {
    put16(d + at, version == 9 ? 0 : 2);
    put16(d + at + 2, static_cast<uint16_t>(8 + 4 * FIELDS));
    put16(d + at + 4, TEMPLATE_ID);
    put16(d + at + 6, static_cast<uint16_t>(FIELDS));
    at += 8;
    for (const auto& f : TEMPLATE) {
      put16(d + at, f[0]);
      put16(d + at + 2, f[1]);
      at += 4;
    }
    ++records;
  }
  put16(d + at, TEMPLATE_ID);
  put16(d + at + 2, static_cast<uint16_t>(4 + RECORD_42 * RECORDS));
  at += 4;
  for (int r = 0; r < RECORDS; ++r, at += RECORD_42) {
    unsigned char* p = d + at;
    uint32_t pair = first + static_cast<uint32_t>(flow_number++ % pairs);
    put32(p, 0x0A000000u | (pair & 0xFFFFFFu));          // 10.x.y.z, served
    put32(p + 4, 0xC6336400u | ((pair >> 4) & 0xFFu));  // 198.51.100.z
    put32(p + 8, uptime - 10);
    put32(p + 12, uptime);
    put32(p + 16, 64 + pair % 1400);  // bytes
    put32(p + 20, 1);                 // packets
    put32(p + 24, 1 + pair % 4);      // input
    put32(p + 28, 9);                 // output
    p[32] = 0;
    p[33] = 1;
    put16(p + 34, static_cast<uint16_t>(1024 + pair % 50000));
    put16(p + 36, 443);
    p[38] = (pair & 1) ? 17 : 6;
    p[39] = 0x18;
    p[40] = 4;
    p[41] = 0;
  }
  put16(d + 2, version == 9 ? records : static_cast<uint16_t>(at));
  return at;
}

// Builds an sFlow datagram of SAMPLES flow samples into d; returns its
// length.
size_t sflow_datagram(unsigned char* d, uint32_t sequence, unsigned char sub_agent, uint32_t uptime,
                      uint32_t sample_sequence, uint64_t flow_number, uint32_t pairs, uint32_t first) {
  std::memset(d, 0, SFLOW_HEADER + SAMPLE * SAMPLES);
  put32(d, 5);
  put32(d + 4, 1);  // IPv4 agent
  put32(d + 8, 0x7F000001u);
  put32(d + 12, sub_agent);
  put32(d + 16, sequence);
  put32(d + 20, uptime);
  put32(d + 24, SAMPLES);
  size_t at = SFLOW_HEADER;
  for (int s = 0; s < SAMPLES; ++s, at += SAMPLE) {
    unsigned char* p = d + at;
    const uint32_t pair = first + static_cast<uint32_t>(flow_number++ % pairs);
    const uint32_t ip_length = 64 + pair % 1400;
    const bool udp = (pair & 1) != 0;
    put32(p, 1);  // enterprise 0, flow sample
    put32(p + 4, static_cast<uint32_t>(SAMPLE - 8));
    put32(p + 8, sample_sequence++);
    put32(p + 12, 1);                      // data source: ifIndex 1
    put32(p + 16, 1);                      // sampling rate
    put32(p + 20, sample_sequence);        // sample pool
    put32(p + 24, 0);                      // drops
    put32(p + 28, 1 + pair % 4);           // input
    put32(p + 32, 9);                      // output
    put32(p + 36, 1);                      // one flow record
    unsigned char* r = p + 40;
    put32(r, 1);  // raw packet header
    put32(r + 4, static_cast<uint32_t>(RAW_RECORD - 8));
    put32(r + 8, 1);                       // Ethernet
    put32(r + 12, 14 + ip_length + 4);     // frame length, FCS included
    put32(r + 16, 4);                      // stripped: the FCS
    put32(r + 20, static_cast<uint32_t>(CAPTURED));
    unsigned char* f = r + 24;
    // Locally administered MACs: 02:00:00:00:00:01 from 02:00:00:00:00:02.
    f[0] = 0x02;
    f[5] = 0x01;
    f[6] = 0x02;
    f[11] = 0x02;
    put16(f + 12, 0x0800);
    unsigned char* ip = f + 14;
    ip[0] = 0x45;
    put16(ip + 2, static_cast<uint16_t>(ip_length));
    ip[8] = 64;
    ip[9] = udp ? 17 : 6;
    put32(ip + 12, 0x0A000000u | (pair & 0xFFFFFFu));    // 10.x.y.z, served
    put32(ip + 16, 0xC6336400u | ((pair >> 4) & 0xFFu));  // 198.51.100.z
    unsigned char* l4 = ip + 20;
    put16(l4, static_cast<uint16_t>(1024 + pair % 50000));
    put16(l4 + 2, 443);
    if (udp) {
      put16(l4 + 4, static_cast<uint16_t>(ip_length - 20));
    } else {
      l4[12] = 0x50;
      l4[13] = 0x18;
    }
  }
  return at;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s PORT RECORDS_PER_SECOND SECONDS [HOST_PAIRS [ENGINE_ID [5|9|10|sflow [FIRST_PAIR]]]]\n",
            argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]);
  const double rate = atof(argv[2]);
  const double duration = atof(argv[3]);
  const uint32_t pairs = argc > 4 ? static_cast<uint32_t>(atol(argv[4])) : 4096;
  const unsigned char engine_id = static_cast<unsigned char>(argc > 5 ? atoi(argv[5]) : 0);
  const bool sflow = argc > 6 && strcmp(argv[6], "sflow") == 0;
  const int version = sflow ? 5 : argc > 6 ? atoi(argv[6]) : 5;
  const uint32_t first = argc > 7 ? static_cast<uint32_t>(atol(argv[7])) : 0;
  // Pairs beyond 2^24 would repeat the served addresses of the first ones.
  if (port <= 0 || port > 65535 || rate <= 0 || duration <= 0 || duration > 600 || pairs == 0 ||
      pairs > (1u << 24) || first > (1u << 24) - pairs ||
      (version != 5 && version != 9 && version != 10)) {
    fprintf(stderr, "bad arguments\n");
    return 2;
  }

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int sndbuf = 4 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    perror("connect");
    return 1;
  }

  static unsigned char buffers[BURST][DATAGRAM];
  iovec vectors[BURST];
  mmsghdr headers[BURST];
  std::memset(headers, 0, sizeof headers);
  for (unsigned i = 0; i < BURST; ++i) {
    vectors[i] = {buffers[i], DATAGRAM};  // the length is set per datagram
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }

  uint32_t sequence = 0;
  uint32_t sample_sequence = 0;
  uint64_t flow_number = 0;
  // Records (samples) a datagram carries, and the sequence numbers it takes:
  // records in v5 and IPFIX, one in v9 and sFlow (whose samples count their
  // own).
  const int per_datagram = sflow ? SAMPLES : RECORDS;
  const uint32_t step = version == 9 || sflow ? 1 : RECORDS;
  uint64_t sent_records = 0, send_errors = 0;
  const double start = seconds_now();
  const double datagrams_per_second = rate / per_datagram;
  uint64_t datagrams_due_total = static_cast<uint64_t>(datagrams_per_second * duration);
  uint64_t datagrams_sent = 0;

  while (datagrams_sent < datagrams_due_total) {
    double elapsed = seconds_now() - start;
    uint64_t due = static_cast<uint64_t>(elapsed * datagrams_per_second);
    if (due > datagrams_due_total) due = datagrams_due_total;
    if (due <= datagrams_sent) {
      // Ahead of schedule: wait for the next datagram's time.
      double wait = static_cast<double>(datagrams_sent + 1) / datagrams_per_second - elapsed;
      if (wait > 0.0002) {
        timespec ts{0, static_cast<long>(wait * 1e9 * 0.5)};
        nanosleep(&ts, nullptr);
      }
      continue;
    }
    unsigned burst = static_cast<unsigned>(due - datagrams_sent < BURST ? due - datagrams_sent : BURST);
    const uint32_t uptime = static_cast<uint32_t>(elapsed * 1000.0) + 1000;
    for (unsigned b = 0; b < burst; ++b) {
      unsigned char* d = buffers[b];
      if (sflow) {
        vectors[b].iov_len =
            sflow_datagram(d, sequence, engine_id, uptime, sample_sequence, flow_number, pairs, first);
        flow_number += SAMPLES;
        sample_sequence += SAMPLES;
        sequence += 1;
        continue;
      }
      if (version != 5) {
        vectors[b].iov_len = template_datagram(d, version, datagrams_sent + b, sequence, engine_id, uptime,
                                               flow_number, pairs, first);
        flow_number += RECORDS;
        sequence += version == 9 ? 1 : RECORDS;
        continue;
      }
      put16(d, 5);
      put16(d + 2, RECORDS);
      vectors[b].iov_len = DATAGRAM;
      put32(d + 4, uptime);
      put32(d + 8, static_cast<uint32_t>(time(nullptr)));
      put32(d + 12, 0);
      put32(d + 16, sequence);
      d[20] = 0;
      d[21] = engine_id;
      put16(d + 22, 0);
      for (int r = 0; r < RECORDS; ++r) {
        unsigned char* p = d + 24 + 48 * r;
        uint32_t pair = first + static_cast<uint32_t>(flow_number++ % pairs);
        put32(p, 0x0A000000u | (pair & 0xFFFFFFu));               // 10.x.y.z, served
        put32(p + 4, 0xC6336400u | ((pair >> 4) & 0xFFu));       // 198.51.100.z
        put32(p + 8, 0);
        put16(p + 12, static_cast<uint16_t>(1 + pair % 4));      // input
        put16(p + 14, 9);                                        // output
        put32(p + 16, 1);                                        // dPkts
        put32(p + 20, 64 + pair % 1400);                         // dOctets
        put32(p + 24, uptime - 10);
        put32(p + 28, uptime);
        put16(p + 32, static_cast<uint16_t>(1024 + pair % 50000));
        put16(p + 34, 443);
        p[36] = 0;
        p[37] = 0x18;
        p[38] = (pair & 1) ? 17 : 6;
        p[39] = 0;
        std::memset(p + 40, 0, 8);
      }
      sequence += RECORDS;
    }
    int n = sendmmsg(fd, headers, burst, 0);
    if (n < 0) {
      if (errno != ENOBUFS && errno != EAGAIN) {
        perror("sendmmsg");
        return 1;
      }
      ++send_errors;
      // Not sent: the sequence numbers of this burst are reused.
      sequence -= step * burst;
      sample_sequence -= static_cast<uint32_t>(SAMPLES) * (sflow ? burst : 0);
      flow_number -= static_cast<uint64_t>(per_datagram) * burst;
      continue;
    }
    // A partial send: the rest of the burst is built again next time.
    const unsigned unsent = burst - static_cast<unsigned>(n);
    sequence -= step * unsent;
    sample_sequence -= static_cast<uint32_t>(SAMPLES) * (sflow ? unsent : 0);
    flow_number -= static_cast<uint64_t>(per_datagram) * unsent;
    datagrams_sent += static_cast<uint64_t>(n);
    sent_records += static_cast<uint64_t>(n) * static_cast<uint64_t>(per_datagram);
  }
  double took = seconds_now() - start;
  printf("sent %llu records in %.3f s (%.0f records/s), %llu send retries\n",
         static_cast<unsigned long long>(sent_records), took, static_cast<double>(sent_records) / took,
         static_cast<unsigned long long>(send_errors));
  printf("octets %llu\n", static_cast<unsigned long long>(octets_of(flow_number, pairs, first)));
  close(fd);
  return 0;
}
