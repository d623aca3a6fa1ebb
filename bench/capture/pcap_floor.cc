// The floor of the capture benchmark: libpcap reads a capture file and the
// callback only counts the frames. Nothing that reads the same file through
// libpcap can use less CPU. The file is read as tolleth -r reads it (a 1 MiB
// stdio buffer, the stream's lock left to the caller), so the two differ
// only in what they do with each frame. --locked keeps stdio's lock at every
// read, as a plain stream has it (the floor before tolleth read that way).
//
// --table is the floor of a per-pair count: every second IPv4 frame of an
// Ethernet capture (those the alternation registers, with the benchmark's
// two frames a pair) adds its IP length to a counter of its unordered
// address pair and protocol, in the plainest open-addressing table there
// is (no device, no rules, no index beside chains, no output): 24-byte
// slots, doubled at half load, each frame's slot fetched 16 frames before
// its turn so that the misses of a large table overlap. What tolleth
// spends beyond it is its own; what it spends up to it, any per-pair count
// of the same frames on this machine spends too.
//
//   pcap_floor [--locked | --table] FILE
#include <pcap/pcap.h>
#include <stdio_ext.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
unsigned long frames = 0;
unsigned long bytes = 0;
void count(u_char*, const struct pcap_pkthdr* h, const u_char*) {
  ++frames;
  bytes += h->caplen;
}

struct pair_counter {
  uint64_t pair = 0;   // the lower address above the higher
  uint32_t proto = 0;  // the protocol + 1; 0: empty
  uint32_t frames = 0;
  uint64_t bytes = 0;
};

static_assert(sizeof(pair_counter) == 24);

// A frame's key, waiting for its turn with its slot fetched.
struct pair_key {
  uint64_t pair;
  uint64_t hash;
  uint32_t proto;  // + 1
  uint32_t size;
};

class pair_table {
 public:
  pair_key key(uint32_t a, uint32_t b, uint8_t proto, uint32_t size) const {
    const uint64_t pair = a < b ? uint64_t{a} << 32 | b : uint64_t{b} << 32 | a;
    const uint32_t p = proto + 1u;
    return {pair, hash(pair, p), p, size};
  }
  void prefetch(const pair_key& k) const { __builtin_prefetch(&slots_[k.hash & (slots_.size() - 1)], 1); }
  void add(const pair_key& k) {
    const uint64_t pair = k.pair;
    const uint32_t p = k.proto;
    const uint32_t size = k.size;
    for (size_t i = k.hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      pair_counter& c = slots_[i];
      if (c.proto == 0) {
        c = {pair, p, 1, size};
        if (++used_ * 2 > slots_.size()) grow();
        return;
      }
      if (c.pair == pair && c.proto == p) {
        ++c.frames;
        c.bytes += size;
        return;
      }
    }
  }
  size_t used() const { return used_; }

 private:
  static uint64_t hash(uint64_t x, uint32_t p) {
    x ^= uint64_t{p} << 56;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    return x ^ (x >> 33);
  }
  void grow() {
    std::vector<pair_counter> old(slots_.size() * 2);
    old.swap(slots_);
    for (const pair_counter& c : old) {
      if (c.proto == 0) continue;
      size_t i = hash(c.pair, c.proto) & (slots_.size() - 1);
      while (slots_[i].proto != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = c;
    }
  }
  std::vector<pair_counter> slots_ = std::vector<pair_counter>(1024);
  size_t used_ = 0;
};

pair_table pairs;
unsigned long ipv4_frames = 0;

// The frames whose slots are on their way, oldest first.
constexpr unsigned AHEAD = 16;
pair_key waiting[AHEAD];
unsigned waiting_first = 0, waiting_count = 0;

void count_later(const pair_key& k) {
  pairs.prefetch(k);
  if (waiting_count == AHEAD) {
    pairs.add(waiting[waiting_first]);
    waiting[waiting_first] = k;
    waiting_first = (waiting_first + 1) % AHEAD;
    return;
  }
  waiting[(waiting_first + waiting_count++) % AHEAD] = k;
}

void count_waiting() {
  for (; waiting_count > 0; --waiting_count, waiting_first = (waiting_first + 1) % AHEAD)
    pairs.add(waiting[waiting_first]);
}

uint16_t be16(const u_char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void count_pair(u_char*, const struct pcap_pkthdr* h, const u_char* frame) {
  ++frames;
  bytes += h->caplen;
  if (h->caplen < 34 || be16(frame + 12) != 0x0800) return;
  if (ipv4_frames++ % 2 != 0) return;
  uint32_t src, dst;
  std::memcpy(&src, frame + 26, 4);
  std::memcpy(&dst, frame + 30, 4);
  count_later(pairs.key(src, dst, frame[23], be16(frame + 16)));
}
}  // namespace

int main(int argc, char* argv[]) {
  const bool locked = argc == 3 && std::strcmp(argv[1], "--locked") == 0;
  const bool table = argc == 3 && std::strcmp(argv[1], "--table") == 0;
  if (argc != 2 + (locked || table ? 1 : 0)) {
    std::fprintf(stderr, "usage: %s [--locked | --table] FILE\n", argv[0]);
    return 2;
  }
  const char* file = argv[argc - 1];
  char errbuf[PCAP_ERRBUF_SIZE];
  FILE* stream = std::fopen(file, "rb");
  if (stream == nullptr) {
    std::perror(file);
    return 1;
  }
  // glibc takes the size only with a buffer of the caller's.
  static char buffer[1 << 20];
  std::setvbuf(stream, buffer, _IOFBF, sizeof buffer);
  if (!locked) __fsetlocking(stream, FSETLOCKING_BYCALLER);
  pcap_t* p = pcap_fopen_offline(stream, errbuf);
  if (p == nullptr) {
    std::fprintf(stderr, "%s\n", errbuf);
    return 1;
  }
  if (pcap_loop(p, -1, table ? count_pair : count, nullptr) == -1) {
    std::fprintf(stderr, "%s\n", pcap_geterr(p));
    return 1;
  }
  count_waiting();
  pcap_close(p);
  std::printf("%lu frames, %lu bytes captured\n", frames, bytes);
  if (table) std::printf("%zu pairs\n", pairs.used());
  return 0;
}
