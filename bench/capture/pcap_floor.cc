// The floor of the capture benchmark: libpcap reads a capture file and the
// callback only counts the frames. Nothing that reads the same file through
// libpcap can use less CPU. The file is read through the same 1 MiB stdio
// buffer that tolleth -r uses, so the two differ only in what they do with
// each frame.
#include <pcap/pcap.h>

#include <cstdio>

namespace {
unsigned long frames = 0;
unsigned long bytes = 0;
void count(u_char*, const struct pcap_pkthdr* h, const u_char*) {
  ++frames;
  bytes += h->caplen;
}
}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  char errbuf[PCAP_ERRBUF_SIZE];
  FILE* stream = std::fopen(argv[1], "rb");
  if (stream == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::setvbuf(stream, nullptr, _IOFBF, 1 << 20);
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
