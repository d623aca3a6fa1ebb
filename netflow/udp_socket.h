// The collector's UDP socket, owned: it is closed with its owner.
#pragma once

#include <cstdint>

class udp_socket {
 public:
  udp_socket() = default;
  explicit udp_socket(int fd) : fd_(fd) {}
  ~udp_socket();
  udp_socket(udp_socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  udp_socket& operator=(udp_socket&& other) noexcept;
  udp_socket(const udp_socket&) = delete;
  udp_socket& operator=(const udp_socket&) = delete;

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The size the kernel gave the receive buffer; 0 when not open.
  int receive_buffer_size() const;

 private:
  int fd_ = -1;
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
