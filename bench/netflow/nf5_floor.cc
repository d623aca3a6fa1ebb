// The floor of the NetFlow benchmark: a bare recvmmsg loop that receives
// version 5 datagrams and only counts the records they announce (at most 30
// a datagram, as tollflow reads them), or sFlow v5 datagrams (first word 5)
// and counts the samples their header announces. It asks for the receive buffer
// tollflow asks for and takes the datagrams in batches of the same size, so
// nothing that receives the same stream on one socket can use less CPU; a
// collector's cost per record is stated as a multiple of this loop's.
//
//   nf5_floor PORT
//
// Runs until SIGTERM or SIGINT, then takes what the socket still holds and
// prints "records N datagrams M" on standard output.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned BATCH = 64;
constexpr size_t BUFFER = 24 + 48 * 30;
constexpr int RECEIVE_BUFFER_BYTES = 32 * 1024 * 1024;

volatile sig_atomic_t stopping = 0;
void stop(int) { stopping = 1; }

unsigned char data[BATCH][BUFFER];
iovec vectors[BATCH];
mmsghdr headers[BATCH];

uint64_t records = 0;
uint64_t datagrams = 0;

uint32_t word(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void count(int n) {
  for (int i = 0; i < n; ++i) {
    const unsigned char* d = data[i];
    const unsigned length = headers[i].msg_len;
    if (length < 4 || d[0] != 0) continue;
    if (d[1] == 0 && length >= 28 && word(d) == 5) {
      // sFlow: the sample count follows the agent's address (4 or 16 bytes).
      const size_t at = word(d + 4) == 2 ? 36 : 24;
      if (length >= at + 4) records += word(d + at);
      ++datagrams;
      continue;
    }
    if (d[1] != 5) continue;
    unsigned announced = static_cast<unsigned>(d[2] << 8 | d[3]);
    records += announced < 30 ? announced : 30;
    ++datagrams;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || atoi(argv[1]) <= 0 || atoi(argv[1]) > 65535) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = RECEIVE_BUFFER_BYTES;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    perror("bind");
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = stop;  // no SA_RESTART: the blocking receive returns EINTR
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  for (unsigned i = 0; i < BATCH; ++i) {
    vectors[i] = {data[i], BUFFER};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  while (!stopping) {
    int n = recvmmsg(fd, headers, BATCH, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("recvmmsg");
      return 1;
    }
    count(n);
  }
  for (;;) {
    int n = recvmmsg(fd, headers, BATCH, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    count(n);
  }
  printf("records %llu datagrams %llu\n", static_cast<unsigned long long>(records),
         static_cast<unsigned long long>(datagrams));
  return 0;
}
