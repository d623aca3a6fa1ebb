/*
 * Ties a socket descriptor to one owner, with -1 meaning none. bind_udp opens, sizes and binds
 * through a local owner, so an early return closes the descriptor by itself.
 */
#include "netflow/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

udp_socket::~udp_socket() {
  // Not retried on EINTR: the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
}

udp_socket& udp_socket::operator=(udp_socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int udp_socket::receive_buffer_size() const {
  int size = 0;
  socklen_t len = sizeof size;
  // Linux reports double the size that was set, as it adds room for its own bookkeeping.
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return 0;
  return size;
}

bound_socket bind_udp(uint16_t port, int buffer_bytes) {
  bound_socket out;
  udp_socket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) {
    out.failed = bound_socket::call::socket;
    out.error = errno;
    return out;
  }
  // The forced form needs CAP_NET_ADMIN; the plain one is capped by the system limit. Neither
  // result stops the bind.
  if (setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0)
    setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out.failed = bound_socket::call::bind;
    // Saved before the return destroys s, whose close could change errno.
    out.error = errno;
    return out;
  }
  out.socket = std::move(s);
  return out;
}
