/*
 * Receives datagrams through recvmmsg into one static set of buffers and hands each non-empty
 * batch to the handler. The next receive overwrites those buffers, so a handler must neither keep
 * pointers into them nor call back in here. The result tells the caller whether to wait or come
 * again.
 */
#include "netflow/datagram_batch.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>


namespace {

struct batch_buffers {
  unsigned char data[BATCH][DATAGRAM_BUFFER_SIZE];
  sockaddr_in senders[BATCH];
  iovec vectors[BATCH];
  mmsghdr headers[BATCH];
  received_datagram received[BATCH];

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
    for (unsigned i = 0; i < BATCH; ++i) {
      // The kernel overwrites msg_namelen with the real address length, so it is restored before
      // every call.
      batch.headers[i].msg_hdr.msg_name = &batch.senders[i];
      batch.headers[i].msg_hdr.msg_namelen = sizeof batch.senders[i];
    }
    int n = recvmmsg(fd, batch.headers, BATCH, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return batch_result::drained;
      // An interrupted call still uses up a round.
      if (errno == EINTR) continue;
      return batch_result::failed;
    }
    for (int i = 0; i < n; ++i)
      batch.received[i] = {batch.data[i], batch.headers[i].msg_len, batch.senders[i].sin_addr.s_addr};
    if (n > 0) handle(batch.received, static_cast<unsigned>(n));
    if (static_cast<unsigned>(n) < BATCH) return batch_result::drained;
  }
  return batch_result::more;
}
