// The floor of the capture benchmark: libpcap reads a capture file and the
// callback only counts the frames. Nothing that reads the same file through
// libpcap can use less CPU. The file is read as tolleth -r reads it (a 1 MiB
// stdio buffer, the stream's lock left to the caller), so the two differ
// only in what they do with each frame. --locked keeps stdio's lock at every
// read, as a plain stream has it (the floor before tolleth read that way).
//
//   pcap_floor [--locked] FILE
#include <pcap/pcap.h>
#include <stdio_ext.h>

#include <cstdio>
#include <cstring>

namespace {
unsigned long frames = 0;
unsigned long bytes = 0;
void count(u_char*, const struct pcap_pkthdr* h, const u_char*) {
  ++frames;
  bytes += h->caplen;
}
}  // namespace

int main(int argc, char* argv[]) {
  const bool locked = argc == 3 && std::strcmp(argv[1], "--locked") == 0;
  if (argc != 2 + (locked ? 1 : 0)) {
    std::fprintf(stderr, "usage: %s [--locked] FILE\n", argv[0]);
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
  if (pcap_loop(p, -1, count, nullptr) == -1) {
    std::fprintf(stderr, "%s\n", pcap_geterr(p));
    return 1;
  }
  pcap_close(p);
  std::printf("%lu frames, %lu bytes captured\n", frames, bytes);
  return 0;
}
