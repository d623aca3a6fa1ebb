/*
 * Drains a datagram socket in rounds. Each recvmmsg call fills one static set of buffers, and the
 * filled slots go to the handler as a single array. Every round and every caller shares that set,
 * so the handler must not call receive_batches itself.
 */
#include "netflow/datagram_batch.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>


namespace {

// The sender as an exporter. The dual-stack socket gives an IPv4 sender
// IPv4-mapped, the form in which an exporter_address holds it anyway.
exporter_address sender_of(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET6) {
    ipv6_address address;
    std::memcpy(address.bytes, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, sizeof address.bytes);
    return exporter_address(address);
  }
  return exporter_address(reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr);
}

struct batch_buffers {
  unsigned char data[BATCH][DATAGRAM_BUFFER_SIZE];
  sockaddr_storage senders[BATCH];  // either family (udp_socket.h)
  iovec vectors[BATCH];
  mmsghdr headers[BATCH];
  received_datagram received[BATCH];

  // The headers keep pointers into this same object, so it must never be copied or moved.
  batch_buffers() {
    for (unsigned i = 0; i < BATCH; ++i) {
      vectors[i] = {data[i], DATAGRAM_BUFFER_SIZE};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

batch_buffers batch;

}  // namespace

batch_result receive_batches(int fd, int rounds, batch_handler handle) {
  for (int round = 0; round < rounds; ++round) {
    // The kernel overwrites msg_namelen with the length of the address it stored, so the full size
    // is set again before each call.
    for (unsigned i = 0; i < BATCH; ++i) {
      batch.headers[i].msg_hdr.msg_name = &batch.senders[i];
      batch.headers[i].msg_hdr.msg_namelen = sizeof batch.senders[i];
    }
    int n = recvmmsg(fd, batch.headers, BATCH, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return batch_result::drained;
      if (errno == EINTR) continue;
      return batch_result::failed;
    }
    for (int i = 0; i < n; ++i)
      batch.received[i] = {batch.data[i], batch.headers[i].msg_len, sender_of(batch.senders[i])};
    if (n > 0) handle(batch.received, static_cast<unsigned>(n));
    // A short batch counts as an emptied socket: with 70 waiting, the rounds hand over 64, then 6,
    // and stop without another call.
    if (static_cast<unsigned>(n) < BATCH) return batch_result::drained;
  }
  return batch_result::more;
}
