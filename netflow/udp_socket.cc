/*
 * Opens the datagram socket and binds it to a port on all local addresses. bind_udp tries IPv6
 * first, falls back to IPv4 where the kernel lacks it, asks for the receive buffer and then binds.
 * The descriptor has an owner throughout, so an early return closes it.
 */
#include "netflow/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

int udp_socket::receive_buffer_size() const {
  int size = 0;
  socklen_t len = sizeof size;
  // Linux reports twice the size asked for, as it counts its own bookkeeping, so the figure does
  // not compare directly with buffer_bytes.
  if (!fd_.valid() || getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return 0;
  return size;
}

namespace {

// The socket of one family; the IPv6 one with IPV6_V6ONLY off, whatever
// net.ipv6.bindv6only says, so that it takes IPv4 datagrams too.
udp_socket open_socket(int family) {
  udp_socket s(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s && family == AF_INET6) {
    int only = 0;
    if (setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) return udp_socket();
  }
  return s;
}

}  // namespace

bound_socket bind_udp(uint16_t port, int buffer_bytes) {
  bound_socket out;
  bool dual_stack = true;
  udp_socket s = open_socket(AF_INET6);
  if (!s && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT || errno == ENOPROTOOPT)) {
    // A kernel without IPv6: the IPv4 sources are all there are.
    dual_stack = false;
    s = open_socket(AF_INET);
  }
  if (!s) {
    out.failed = bound_socket::call::socket;
    out.error = errno;
    return out;
  }
  // SO_RCVBUFFORCE may pass the system limit but needs CAP_NET_ADMIN; without it SO_RCVBUF is
  // tried, which the kernel caps. A failure of both does not stop the bind.
  if (setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0)
    setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  int bound;
  if (dual_stack) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    bound = bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    bound = bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0) {
    out.failed = bound_socket::call::bind;
    out.error = errno;
    return out;
  }
  out.socket = std::move(s);
  return out;
}
