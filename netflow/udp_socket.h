// The collector's UDP socket, owned: it is closed with its owner.
#pragma once

#include <cstdint>

#include "common/base/unique_fd.h"

class udp_socket {
 public:
  udp_socket() = default;
  explicit udp_socket(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }
  explicit operator bool() const { return fd_.valid(); }
  // The size the kernel gave the receive buffer; 0 when not open.
  int receive_buffer_size() const;

 private:
  unique_fd fd_;
};

// A datagram socket bound to the wildcard address and port of both
// families, asking for a receive buffer of buffer_bytes (beyond
// net.core.rmem_max where the process may): one IPv6 socket that takes
// IPv4 as well (an IPv4 sender then has its IPv4-mapped address), or, on a
// kernel without IPv6, an IPv4 socket. When a call fails the socket is not
// open: failed names the call and error holds its errno.
struct bound_socket {
  enum class call { none, socket, bind };
  udp_socket socket;
  call failed = call::none;
  int error = 0;
};
bound_socket bind_udp(uint16_t port, int buffer_bytes);
