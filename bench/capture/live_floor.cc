// The floor of the live capture benchmark: a device opened with libpcap
// exactly as tolleth opens its live capture (snapshot length, promiscuous
// mode, read time-out, kernel buffer, nanosecond time stamps, the socket's
// receive time stamps, non-blocking reads) and read as tolleth's loop reads
// it (poll on the capture's descriptor and a signal descriptor with the same
// time-out, then one pcap_dispatch of the same number of frames); the
// callback only counts the frames. Nothing that captures the same frames
// through libpcap this way can use less CPU.
//
//   live_floor DEVICE
//
// SIGUSR1 prints the counts so far, SIGTERM or SIGINT reads what the kernel
// still holds, prints the counts and ends. A line of counts:
//   frames F bytes B received R dropped D ifdropped I
// F and B what the callback saw, R, D and I the kernel's counts (pcap_stats).
#include <poll.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

// As tolleth's capture (capture/capture.h, capture/capture.cc).
constexpr int SNAPLEN = 128;
constexpr int TIMEOUT_MS = 1000;
constexpr int BUFFER_BYTES = 32 * 1024 * 1024;
constexpr int READ_FRAMES = 65536;

unsigned long long frames = 0;
unsigned long long bytes = 0;

void count(u_char*, const struct pcap_pkthdr* h, const u_char*) {
  ++frames;
  bytes += h->caplen;
}

void print_counts(pcap_t* p) {
  struct pcap_stat s {};
  pcap_stats(p, &s);
  std::printf("frames %llu bytes %llu received %u dropped %u ifdropped %u\n", frames, bytes, s.ps_recv,
              s.ps_drop, s.ps_ifdrop);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
    return 2;
  }
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_create(argv[1], errbuf);
  if (p == nullptr) {
    std::fprintf(stderr, "%s\n", errbuf);
    return 1;
  }
  pcap_set_snaplen(p, SNAPLEN);
  pcap_set_promisc(p, 1);
  pcap_set_timeout(p, TIMEOUT_MS);
  pcap_set_buffer_size(p, BUFFER_BYTES);
  pcap_set_tstamp_precision(p, PCAP_TSTAMP_PRECISION_NANO);
  if (pcap_activate(p) < 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1], pcap_geterr(p));
    return 1;
  }
  const int on = 1;
  setsockopt(pcap_fileno(p), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (pcap_setnonblock(p, 1, errbuf) != 0) {
    std::fprintf(stderr, "%s\n", errbuf);
    return 1;
  }
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGUSR1);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  const int signals = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) {
    std::perror("signalfd");
    return 1;
  }
  std::printf("capturing on %s\n", argv[1]);
  std::fflush(stdout);
  struct pollfd ready[2] = {{signals, POLLIN, 0}, {pcap_get_selectable_fd(p), POLLIN, 0}};
  for (;;) {
    if (poll(ready, 2, TIMEOUT_MS) <= 0) continue;
    if (ready[0].revents & POLLIN) {
      signalfd_siginfo info;
      bool stop = false;
      while (read(signals, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGUSR1)
          print_counts(p);
        else
          stop = true;
      }
      if (stop) break;
    }
    if (ready[1].revents & (POLLIN | POLLERR | POLLHUP))
      if (pcap_dispatch(p, READ_FRAMES, count, nullptr) == -1) {
        std::fprintf(stderr, "pcap_dispatch: %s\n", pcap_geterr(p));
        return 1;
      }
  }
  // What the kernel still holds, as tolleth reads it at its stop.
  while (pcap_dispatch(p, READ_FRAMES, count, nullptr) > 0) {
  }
  print_counts(p);
  pcap_close(p);
  return 0;
}
