// Datagrams taken from the socket many to a system call (recvmmsg), into
// buffers set up once and reused: receiving allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netflow/exporter_address.h"

// Datagrams taken by one call.
constexpr unsigned BATCH = 64;

// Room for any datagram: an IPFIX message may be up to 65535 bytes long.
// A v5 datagram is still read as its 1464-byte buffer holds it.
constexpr size_t DATAGRAM_BUFFER_SIZE = 65535;

// One received datagram: length bytes from sender.
struct received_datagram {
  const unsigned char* data;
  size_t length;
  exporter_address sender;
};

// The datagrams of one call, in the order they came; they stay valid until
// the handler returns.
using batch_handler = void (*)(const received_datagram* datagrams, unsigned count);

enum class batch_result {
  drained,  // the socket has nothing more to give
  more,     // the rounds ran out first
  failed,   // the receive failed; errno tells why
};

// Receives at most rounds batches from fd without waiting, each batch to
// handle as a whole.
batch_result receive_batches(int fd, int rounds, batch_handler handle);
