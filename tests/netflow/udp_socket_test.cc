// The collector's socket takes both families: a datagram from 127.0.0.1
// comes with the IPv4 exporter's address, one from ::1 with the IPv6 one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netflow/datagram_batch.h"
#include "netflow/udp_socket.h"

namespace {

// keep is handed to receive_batches as a plain function with no context argument, so its results
// collect in this global; the test clears it before sending.
std::vector<std::pair<std::string, std::string>> received;

// Copies the address text and payload out of each datagram. The payload is built from pointer and
// length, so it needs no terminating zero.
void keep(const received_datagram* datagrams, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    char text[EXPORTER_TEXT_SIZE];
    exporter_text(datagrams[i].sender, text);
    received.emplace_back(text, std::string(reinterpret_cast<const char*>(datagrams[i].data), datagrams[i].length));
  }
}

// Asks the kernel for the port it chose, since the test binds to port 0. sockaddr_storage has room
// for either family, and ss_family tells which one was filled in.
uint16_t port_of(const udp_socket& s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(addr).sin_port);
}

// Sends text from the loopback of a family to port; false when this host
// has no such loopback.
bool send_from(int family, uint16_t port, const std::string& text) {
  const int fd = socket(family, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_storage to{};
  socklen_t len;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(to);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(to);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    len = sizeof a;
  }
  const bool sent = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), len) ==
                    static_cast<ssize_t>(text.size());
  close(fd);
  return sent;
}

TEST(udp_socket, TakesBothFamiliesAndNamesTheSender) {
  bound_socket bound = bind_udp(0, 1 << 20);
  ASSERT_EQ(bound.failed, bound_socket::call::none) << bound.error;
  const uint16_t port = port_of(bound.socket);
  received.clear();
  ASSERT_TRUE(send_from(AF_INET, port, "four"));
  const bool six = send_from(AF_INET6, port, "six");
  // Without an IPv6 loopback only the IPv4 datagram can arrive, so waiting for two would use up
  // every round.
  const size_t want = six ? 2 : 1;
  // At most 50 waits of 100 ms, about five seconds, ending early once all expected datagrams are
  // in.
  for (int i = 0; i < 50 && received.size() < want; ++i) {
    pollfd p{bound.socket.fd(), POLLIN, 0};
    poll(&p, 1, 100);
    ASSERT_NE(receive_batches(bound.socket.fd(), 1, keep), batch_result::failed);
  }
  ASSERT_EQ(received.size(), want);
  EXPECT_EQ(received[0], std::make_pair(std::string("127.0.0.1"), std::string("four")));
  // The skip comes after the IPv4 checks, so a host without IPv6 still runs that half.
  if (!six) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(received[1], std::make_pair(std::string("::1"), std::string("six")));
}

}  // namespace
